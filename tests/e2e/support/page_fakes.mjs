// The outside world of the desktop manager for the page's real-program flows: one child process
// (scanlume-page-fakes) serving the C++ tests' fakes of the delivery service and the central
// service, and setting up a fake adb with the terminals the test attaches. It ends when the test
// closes its standard input.

import { spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// `setup` as the program documents it; `folder` is the test's own, for the setup, the packages
// and the fake adb.
export async function startPageFakes(folder, setup) {
  const bin = process.env.SCANLUME_PAGE_FAKES_BIN;
  if (!bin) throw new Error('no program given for the page fakes');
  const setupPath = join(folder, 'page-fakes.json');
  const adb = setup.adb && { ...setup.adb, folder, program: process.env.SCANLUME_FAKE_ADB_BIN };
  await writeFile(setupPath, JSON.stringify({ ...setup, adb }));
  const child = spawn(bin, [setupPath], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const line = await Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve)),
    exited.then(() => null),
  ]);
  if (!line) throw new Error(`the page fakes exited while starting:\n${errors}`);
  const urls = JSON.parse(line);
  return {
    ...urls,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
