// The build step that assembles the page (src/web/embed_page.cmake), run on
// its own with a packager's values: awkward values come out as plain text,
// the QR codes are drawn from the very links on the page, and values that
// cannot work stop the build with a message naming them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './browser.mjs';

const webDir = new URL('../../src/web/', import.meta.url).pathname;

const defaults = {
  FEATURED_NAME: 'Example Bedrock Server',
  FEATURED_SUBTITLE: 'Subtitle',
  FEATURED_IMAGE: 'https://your-server.example/banner.png',
  FEATURED_IMAGE_ALT: 'Banner',
  FEATURED_MONOGRAM: 'EB',
  FEATURED_HOST: 'your-server.example',
  FEATURED_PORT: '19132',
  DEVELOPER_NAME: 'The Vellicord developers',
  DEVELOPER_INITIALS: 'VD',
  CHANNEL_URL: 'https://example.org/vellicord/channel',
  DONATION_URL: 'https://example.org/vellicord/donate',
  HOST_EXAMPLE: 'play.example.net',
};

let browser;
const dirs = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

// Runs the step with `values` over the defaults; { status, stderr, html, dir }.
function embed(values) {
  const dir = mkdtempSync(join(tmpdir(), 'embed-'));
  dirs.push(dir);
  const all = { ...defaults, ...values };
  writeFileSync(join(dir, 'values.cmake'), Object.entries(all)
    .map(([k, val]) => `set(VELLICORD_${k} [=======[${val}]=======])\n`).join(''));
  const run = spawnSync('cmake', [`-DSOURCE_DIR=${webDir}`, `-DOUT_DIR=${dir}`, `-DVALUES=${join(dir, 'values.cmake')}`,
    '-DQRENCODE=/usr/bin/qrencode', '-DBASE64=/usr/bin/base64', '-P', join(webDir, 'embed_page.cmake')], { encoding: 'utf8' });
  let html = null;
  if (run.status === 0) html = readFileSync(join(dir, 'page.html'), 'utf8');
  return { status: run.status, stderr: run.stderr, html, dir };
}

test('values with markup, quotes and markers come out as plain text', async () => {
  const hostile = {
    FEATURED_NAME: '</h2><script>window.injected = 1</script>{{FEATURED_HOST}}',
    FEATURED_SUBTITLE: 'Tom & Jerry\'s "best" server; <b>really</b> \\ ${x} @FEATURED_PORT@',
    FEATURED_IMAGE_ALT: '" onerror="window.injected = 2',
    FEATURED_HOST: 'mc.example.org',
    FEATURED_PORT: '25565',
    DEVELOPER_NAME: '<img src=x onerror="window.injected = 3">',
    CHANNEL_URL: 'https://example.org/a?b=1&c="2"#x',
    HOST_EXAMPLE: '"><script>window.injected = 4</script>',
  };
  const { status, stderr, html, dir } = embed(hostile);
  assert.equal(status, 0, stderr);

  // The generated source holds the same bytes as the page.
  const source = readFileSync(join(dir, 'page.cc'), 'utf8');
  const bytes = [...source.matchAll(/'\\x([0-9a-f]{2})'/g)].map((m) => parseInt(m[1], 16));
  assert.deepEqual(Buffer.from(bytes), Buffer.from(html, 'utf8'));

  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.route('**/*', (route) => route.abort());
    await page.setContent(html);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.textContent('#featuredHeading'), hostile.FEATURED_NAME);
    assert.equal(await page.textContent('.fname'), hostile.FEATURED_NAME);
    assert.equal(await page.textContent('.fsub'), hostile.FEATURED_SUBTITLE);
    assert.equal(await page.getAttribute('#featuredHero', 'alt'), hostile.FEATURED_IMAGE_ALT);
    assert.equal(await page.textContent('#featuredHost'), 'mc.example.org');
    assert.equal(await page.textContent('#featuredPort'), '25565');
    assert.equal(await page.textContent('.dname'), hostile.DEVELOPER_NAME);
    assert.equal(await page.getAttribute('#host', 'placeholder'), hostile.HOST_EXAMPLE);

    // Each QR code is qrencode's picture of the link next to it.
    const cards = await page.$$eval('.supcard', (els) => els.map((c) => [c.querySelector('a').getAttribute('href'),
      c.querySelector('img').src]));
    assert.deepEqual(cards.map(([link]) => link), [hostile.CHANNEL_URL, defaults.DONATION_URL]);
    for (const [link, qr] of cards) {
      const expected = spawnSync('qrencode', ['-t', 'PNG', '-s', '8', '-m', '2', '-l', 'M', '-o', '-', link]);
      assert.equal(qr, `data:image/png;base64,${expected.stdout.toString('base64')}`, link);
    }
  } finally {
    await context.close();
  }
});

test('values that cannot work stop the build and name the value', () => {
  for (const [name, value] of [
    ['FEATURED_PORT', '0'],
    ['FEATURED_PORT', '65536'],
    ['FEATURED_PORT', '19132abc'],
    ['FEATURED_HOST', 'https://mc.example.org'],
    ['FEATURED_HOST', ''],
    ['CHANNEL_URL', 'javascript:alert(1)'],
    ['DONATION_URL', 'example.org/donate'],
    ['FEATURED_IMAGE', 'https://a.example/x.png\n<script>'],
  ]) {
    const { status, stderr } = embed({ [name]: value });
    assert.notEqual(status, 0, `${name}=${JSON.stringify(value)} is refused`);
    assert.match(stderr, new RegExp(`VELLICORD_${name}`), `${name}=${JSON.stringify(value)}`);
  }
});
