// Renders node/public/logo.svg to node/public/logo.png (512x512 RGBA, transparent
// outside the coin) with the system Chromium, then adds a white bKGD chunk.
// Run once when the SVG changes: node node/src/zapi/pages/tools/render_logo.cjs
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const root = path.resolve(__dirname, '../../../../..');
const { chromium } = require(path.join(root, 'node_modules/playwright-core'));

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Re-encodes as 8-bit RGBA, non-interlaced, with bKGD white before IDAT.
function withBackground(png) {
  const chunks = [];
  let off = 8;
  while (off < png.length) {
    const len = png.readUInt32BE(off);
    const type = png.toString('ascii', off + 4, off + 8);
    chunks.push({ type, data: png.subarray(off + 8, off + 8 + len) });
    off += 12 + len;
  }
  const pixels = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const out = [png.subarray(0, 8)];
  for (const c of chunks) {
    if (c.type === 'bKGD' || c.type === 'IDAT') continue;
    if (c.type === 'IEND') {
      out.push(chunk('bKGD', Buffer.from([0, 255, 0, 255, 0, 255])));
      out.push(chunk('IDAT', zlib.deflateSync(pixels, { level: 9 })));
    }
    out.push(chunk(c.type, c.data));
  }
  return Buffer.concat(out);
}

(async () => {
  const svg = fs.readFileSync(path.join(root, 'node/public/logo.svg'), 'utf8');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'logo-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 512, height: 512 },
    deviceScaleFactor: 1,
  });
  try {
    const page = await browser.newPage();
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg.replace(/^<\?xml[^>]*>/, '')}</body></html>`);
    const shot = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 512, height: 512 } });
    const png = withBackground(shot);
    fs.writeFileSync(path.join(root, 'node/public/logo.png'), png);
    console.log(`logo.png: ${png.length} bytes`);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
