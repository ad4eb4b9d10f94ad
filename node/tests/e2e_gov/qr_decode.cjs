// Reads the node's promotional QR image the way a phone camera would: draws
// the SVG's shapes into pixels and hands them to an independent QR decoder.
// Usage: node qr_decode.cjs <image URL>   (prints the decoded text)
const jsQR = require('jsqr');

(async () => {
  const url = process.argv[2];
  const response = await fetch(url, { signal: AbortSignal.timeout(10000) });
  if (!response.ok) throw new Error(`GET ${url}: ${response.status}`);
  const svg = await response.text();
  const size = Number(/viewBox="0 0 (\d+) (\d+)"/.exec(svg)[1]);
  const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
  const paint = (x, y, [r, g, b]) => {
    if (x < 0 || y < 0 || x >= size || y >= size) return;
    const i = (y * size + x) * 4;
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  };
  for (const m of svg.matchAll(/<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" fill="black"\/>/g)) {
    const [x, y, w, h] = m.slice(1).map(Number);
    for (let dy = 0; dy < h; dy++) for (let dx = 0; dx < w; dx++) paint(x + dx, y + dy, [0, 0, 0]);
  }
  for (const m of svg.matchAll(/<circle cx="(\d+)" cy="(\d+)" r="(\d+)" fill="#00C853"\/>/g)) {
    const [cx, cy, r] = m.slice(1).map(Number);
    for (let y = cy - r; y <= cy + r; y++)
      for (let x = cx - r; x <= cx + r; x++) if ((x - cx) ** 2 + (y - cy) ** 2 <= r * r) paint(x, y, [0, 0xc8, 0x53]);
  }
  const code = jsQR(pixels, size, size);
  if (!code) throw new Error('no QR code found');
  console.log(code.data);
})().catch((e) => {
  console.error(`qr: ${e.message}`);
  process.exit(1);
});
