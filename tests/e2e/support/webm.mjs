// Tiny WebM clips for the idle player's tests, made in the browser itself: its VP8 encoder
// (WebCodecs) encodes frames drawn on a canvas, and a small muxer here writes them as WebM with
// a declared duration. No media tool or sample file is needed.

// Runs in the page (a secure context: the connector's loopback origin).
async function encodeClip({ width, height, fps, frames, color }) {
  const chunks = [];
  let failure = null;
  const encoder = new VideoEncoder({
    output: (chunk) => {
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      chunks.push({ data: Array.from(data), ms: Math.round(chunk.timestamp / 1000), key: chunk.type === 'key' });
    },
    error: (error) => { failure = error; },
  });
  encoder.configure({ codec: 'vp8', width, height, bitrate: 100000, framerate: fps });
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  for (let i = 0; i < frames; i++) {
    context.fillStyle = color;
    context.fillRect(0, 0, width, height);
    context.fillStyle = '#ffffff';
    context.fillRect(Math.round((i / frames) * (width - 8)), 0, 8, height);
    const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1e6) / fps), duration: Math.round(1e6 / fps) });
    encoder.encode(frame, { keyFrame: i % fps === 0 });
    frame.close();
  }
  await encoder.flush();
  if (failure) throw failure;
  return chunks;
}

const hexBytes = (hex) => Buffer.from(hex, 'hex');

// Every size written in 8 bytes: simple, and always valid.
function sizeBytes(n) {
  const out = Buffer.alloc(8);
  out[0] = 0x01;
  out.writeUIntBE(n, 2, 6);
  return out;
}

const ebml = (id, ...payload) => {
  const body = Buffer.concat(payload);
  return Buffer.concat([hexBytes(id), sizeBytes(body.length), body]);
};

function uint(n) {
  const out = Buffer.alloc(6);
  out.writeUIntBE(n, 0, 6);
  let start = 0;
  while (start < 5 && out[start] === 0) start += 1;
  return out.subarray(start);
}

function float64(x) {
  const out = Buffer.alloc(8);
  out.writeDoubleBE(x);
  return out;
}

function mux({ width, height, durationMs }, chunks) {
  const header = ebml('1a45dfa3',
    ebml('4286', uint(1)), ebml('42f7', uint(1)), ebml('42f2', uint(4)), ebml('42f3', uint(8)),
    ebml('4282', Buffer.from('webm')), ebml('4287', uint(2)), ebml('4285', uint(2)));
  const info = ebml('1549a966',
    ebml('2ad7b1', uint(1000000)), ebml('4489', float64(durationMs)),
    ebml('4d80', Buffer.from('scanlume-tests')), ebml('5741', Buffer.from('scanlume-tests')));
  const tracks = ebml('1654ae6b', ebml('ae',
    ebml('d7', uint(1)), ebml('73c5', uint(1)), ebml('83', uint(1)), ebml('86', Buffer.from('V_VP8')),
    ebml('e0', ebml('b0', uint(width)), ebml('ba', uint(height)))));
  const blocks = chunks.map((chunk) => {
    const head = Buffer.from([0x81, (chunk.ms >> 8) & 0xff, chunk.ms & 0xff, chunk.key ? 0x80 : 0x00]);
    return ebml('a3', head, Buffer.from(chunk.data));
  });
  const cluster = ebml('1f43b675', ebml('e7', uint(0)), ...blocks);
  return Buffer.concat([header, ebml('18538067', info, tracks, cluster)]);
}

// A clip of `seconds` in one colour with a bar moving across it.
export async function makeClip(browser, connector, { seconds, color, width = 64, height = 36, fps = 10 }) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${connector.url}/manifest.webmanifest`);
    const frames = Math.round(seconds * fps);
    const chunks = await page.evaluate(encodeClip, { width, height, fps, frames, color });
    return mux({ width, height, durationMs: (frames * 1000) / fps }, chunks);
  } finally {
    await context.close();
  }
}
