// The idle media player in a real browser: pictures on the page's fake clock, real WebM clips
// (made by the browser's own encoder) for video, and the client log it reports every step to.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startConnector } from '../support/connector.mjs';
import { launchBrowser, nextSettingsPoll, openDevicePage, runUntil, until, visible, waitFor } from '../support/browser.mjs';
import { makeClip } from '../support/webm.mjs';

let connector;
let browser;
let picture;
const clips = {};

before(async () => {
  connector = await startConnector();
  browser = await launchBrowser();
  picture = Buffer.from(await (await fetch(`${connector.url}/static/icons/icon-192.png`)).arrayBuffer());
  clips.short = await makeClip(browser, connector, { seconds: 1, color: '#1d4ed8' });
  // Plays in real time through every step of a test that needs it playing, however slowly a
  // busy machine takes them; one frame a second keeps it quick to make.
  clips.long = await makeClip(browser, connector, { seconds: 300, fps: 1, color: '#c2410c' });
});

after(async () => {
  await browser?.close();
  await connector?.stop();
});

const png = () => ({ status: 200, contentType: 'image/png', body: picture });
const webm = (clip) => () => ({ status: 200, contentType: 'video/webm', body: clip });
const missing = () => ({ status: 404, contentType: 'text/plain', body: 'missing' });

const shownPicture = (page) => page.evaluate(() => {
  const image = document.getElementById('idle-image');
  return image.hidden ? null : new URL(image.src).pathname;
});

const events = (device, name) => device.state.clientLog.filter((e) => e.event === name);

async function scan(page, code) {
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
}

describe('idle pictures', () => {
  it('alternates two pictures for their own durations, forever', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: {
        idle_timeout_sec: 1,
        cc600_ad_playlist: [
          { id: 'a', type: 'image', url: '/media/a.png', duration_sec: 5 },
          { id: 'off', type: 'image', url: '/media/off.png', enabled: false },
          { id: 'b', type: 'image', url: '/media/b.png', duration_sec: 8 },
          { id: 'a-again', type: 'image', url: '/media/a.png?v=2', duration_sec: 3 },
        ],
      },
      media: { '/media/a.png': png, '/media/b.png': png },
      product: () => ({ body: { ok: false, error: 'not_found' } }),
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      await runUntil(page, () => !document.getElementById('idle-image').hidden, { stepMs: 50 });
      assert.equal(await shownPicture(page), '/media/a.png');
      assert.equal(await visible(page, '.content'), false, 'the idle picture covers the idle screen');
      for (const [name, seconds, next] of [['a', 5, '/media/b.png'], ['b', 8, '/media/a.png'], ['a', 5, '/media/b.png']]) {
        await page.clock.runFor(seconds * 1000 - 10);
        assert.equal(await shownPicture(page), `/media/${name}.png`, `${name} still shown`);
        await page.clock.runFor(10);
        assert.equal(await shownPicture(page), next, `after ${name}`);
      }

      // A scan ends the pictures at once; the idle screen afterwards starts them again with the
      // interrupted item.
      await scan(page, '123');
      await waitFor(page, () => document.getElementById('idle-image').hidden);
      // The lookup's answer comes in real time; the message's 12 s run from its showing.
      await waitFor(page, () => document.querySelector('.message-title')?.textContent === 'Товар не найден');
      await page.clock.runFor(12000);
      await runUntil(page, () => !document.getElementById('idle-image').hidden, { stepMs: 100, limitMs: 2000 });
      assert.equal(await shownPicture(page), '/media/b.png');
    } finally {
      await device.close();
    }
  });

  it('keeps a picture through an unrelated settings change and moves on when it leaves the playlist', async () => {
    const playlist = [
      { type: 'image', url: '/media/a.png', duration_sec: 60 },
      { type: 'image', url: '/media/b.png', duration_sec: 60 },
    ];
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: { idle_timeout_sec: 1, cc600_ad_playlist: playlist },
      media: { '/media/a.png': png, '/media/b.png': png, '/media/c.png': png },
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      await runUntil(page, () => !document.getElementById('idle-image').hidden, { stepMs: 50 });
      await page.clock.runFor(60000);
      assert.equal(await shownPicture(page), '/media/b.png');

      const poll = () => nextSettingsPoll(page, () => device.state.settingsRequests);
      device.setSettings({ idle_timeout_sec: 1, cc600_ad_playlist: playlist, store_name: 'Другой магазин' });
      await poll();
      await waitFor(page, () => document.getElementById('store-name').textContent === 'Другой магазин');
      assert.equal(await shownPicture(page), '/media/b.png');

      device.setSettings({ idle_timeout_sec: 1, cc600_ad_playlist: [{ type: 'image', url: '/media/c.png' }, playlist[0]] });
      await poll();
      await waitFor(page, () => document.getElementById('idle-image').src.endsWith('/media/c.png'));

      device.setSettings({ idle_timeout_sec: 1, cc600_ad_playlist: [] });
      await poll();
      await waitFor(page, () => document.getElementById('idle-image').hidden);
      assert.equal(await visible(page, '.idle-title'), true);
    } finally {
      await device.close();
    }
  });

  it('skips a picture that fails to load', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: {
        idle_timeout_sec: 1,
        cc600_ad_playlist: [{ type: 'image', url: '/media/broken.png', duration_sec: 30 }, { type: 'image', url: '/media/b.png', duration_sec: 30 }],
      },
      media: { '/media/broken.png': missing, '/media/b.png': png },
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      await runUntil(page, () => document.getElementById('idle-image').src.endsWith('/media/b.png'), { stepMs: 100, limitMs: 5000 });
      await until(() => events(device, 'image_error').length === 1);
      assert.deepEqual(events(device, 'image_error')[0].details, { src: '/media/broken.png' });
    } finally {
      await device.close();
    }
  });
});

describe('idle video', () => {
  it('loops one clip through a fresh element each cycle, without relying on "ended"', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      clock: 'running',
      swallowEnded: true,
      settings: { idle_timeout_sec: 1, cc600_ad_playlist: [{ type: 'video', url: '/media/loop.webm' }] },
      media: { '/media/loop.webm': webm(clips.short) },
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      await page.evaluate(() => {
        window.__elements = [];
        window.__sources = [];
        new MutationObserver(() => {
          const video = document.getElementById('idle-video');
          if (video && !window.__elements.includes(video)) {
            window.__elements.push(video);
            window.__sources.push(video.getAttribute('src'));
          }
        }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['id'], childList: true });
      });
      await until(() => events(device, 'deck_swap_ok').length >= 3, 'three clips started');
      // On a loaded machine the first clip can start before the observer is in place; the loop
      // goes on, so three elements of its own are waited for rather than counted at once.
      await waitFor(page, () => window.__elements.length >= 3, undefined, 'three video elements observed');
      const handoffs = events(device, 'playlist_video_handoff');
      assert.ok(handoffs.length >= 2);
      for (const handoff of handoffs.slice(0, 2)) {
        assert.equal(handoff.details.reason, 'near_end_watchdog');
        assert.equal(handoff.details.src, '/media/loop.webm');
        assert.equal(handoff.details.playlist_index, 0);
      }
      assert.deepEqual(events(device, 'ended'), []);
      assert.equal(events(device, 'deck_swap_start')[0].details.reason, 'idle_start');
      assert.equal(events(device, 'playing')[0].details.src, '/media/loop.webm');
      assert.ok(events(device, 'playlist_video_prepared').length >= 1);
      assert.equal(device.state.clientLog[0].authorization, 'Bearer token-1');

      const cycles = await page.evaluate(() => ({
        distinct: new Set(window.__elements).size,
        count: window.__elements.length,
        sources: window.__sources,
        videosInPage: document.querySelectorAll('video').length,
      }));
      assert.equal(cycles.distinct, cycles.count);
      assert.ok(cycles.count >= 3);
      assert.equal(new Set(cycles.sources).size, cycles.sources.length, 'every cycle loads a fresh URL');
      for (const source of cycles.sources.slice(1)) assert.match(source, /^\/media\/loop\.webm\?sl_cycle=\d+_\d+$/);
      assert.ok(cycles.videosInPage <= 3, 'the active element and at most one loading beside it (and one retiring)');
    } finally {
      await device.close();
    }
  });

  it('stops at a scan and plays the interrupted clip again from its start; ignores unrelated settings', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      clock: 'running',
      settings: { idle_timeout_sec: 1, cc600_ad_playlist: [{ type: 'video', url: '/media/long.webm' }] },
      media: { '/media/long.webm': webm(clips.long) },
      product: () => ({ body: { ok: true, name: 'Хлеб', unit: 'шт', retail_price: 45 } }),
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      await until(() => events(device, 'deck_swap_ok').length === 1);
      await waitFor(page, () => document.getElementById('stage').classList.contains('video-on'));
      const first = await page.evaluate(() => { window.__first = document.getElementById('idle-video'); return true; });
      assert.ok(first);

      // An unrelated setting: the playing clip is not disturbed.
      device.setSettings({ idle_timeout_sec: 1, cc600_ad_playlist: [{ type: 'video', url: '/media/long.webm' }], store_name: 'Новое имя' });
      await nextSettingsPoll(page, () => device.state.settingsRequests);
      await waitFor(page, () => document.getElementById('store-name').textContent === 'Новое имя');
      assert.equal(await page.evaluate(() => window.__first === document.getElementById('idle-video') && !window.__first.paused), true);
      assert.equal(events(device, 'deck_swap_start').length, 1);

      await scan(page, '4600000000017');
      await waitFor(page, () => !document.getElementById('product-card').hidden);
      assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('video-on')), false);
      assert.equal(await page.evaluate(() => window.__first.paused), true);

      await page.clock.runFor(12000 + 1000);
      await until(() => events(device, 'deck_swap_ok').length === 2);
      const restarts = events(device, 'deck_swap_start');
      assert.equal(restarts.at(-1).details.reason, 'idle_start');
      assert.equal(restarts.at(-1).details.src, '/media/long.webm');
      assert.equal(await page.evaluate(() => window.__first !== document.getElementById('idle-video')), true,
        'a fresh element, from the start of the clip');
    } finally {
      await device.close();
    }
  });

  it('backs a failing clip off after 1, 2.5 and 5 s, then cools down for 60 s', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: { idle_timeout_sec: 1, cc600_ad_playlist: [{ type: 'video', url: '/media/missing.webm' }] },
      media: { '/media/missing.webm': missing },
    });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      const failures = () => events(device, 'deck_swap_failed').length;
      // A start puts the clip's element into the page, loading; its failure takes it out again.
      const loading = () => page.evaluate(() => !!document.querySelector('video.idle-video[data-role="loading"]'));
      for (let n = 1; n <= 5; n++) {
        // The wait before the start: nothing is under way, so the clock moves in steps shorter
        // than the page's first timer after a start. Each start and failure is stamped with the
        // page's own time, whatever the step.
        for (let i = 0; !(await loading()); i++) {
          assert.ok(i < 100, `start ${n} never came`);
          await page.clock.runFor(1000);
        }
        // The attempt: each short step of the clock lets the refusals of the missing clip arrive.
        for (let i = 0; await loading(); i++) {
          assert.ok(i < 1000, `failure ${n} never came`);
          await page.clock.runFor(100);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        await until(() => failures() >= n, `failure ${n} reported`);
      }
      const starts = events(device, 'deck_swap_start');
      const failed = events(device, 'deck_swap_failed');
      assert.deepEqual(starts.map((e) => e.details.reason),
        ['idle_start', 'retry_after_failure', 'retry_after_failure', 'retry_after_failure', 'retry_after_failure']);
      assert.ok(starts.every((e) => e.details.src === '/media/missing.webm'), 'the playlist stays on the clip');
      assert.ok(failed.every((e) => e.details.src === '/media/missing.webm' && e.details.error));
      const waits = failed.slice(0, 4).map((f, i) => starts[i + 1].at - f.at);
      assert.deepEqual(waits, [1000, 2500, 5000, 60000]);
      const cooldowns = events(device, 'video_retry_cooldown');
      assert.equal(cooldowns.length, 1);
      assert.equal(cooldowns[0].details.failures, 4);
      assert.equal(cooldowns[0].details.retry_after_ms, 60000);
      assert.equal(cooldowns[0].details.src, '/media/missing.webm');
      assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('video-on')), false);
      assert.equal(await visible(page, '.idle-title'), true, 'the idle screen shows while the clip fails');
    } finally {
      await device.close();
    }
  });
});
