// Reads a rendered picture of the node's promotional QR image the way a phone
// camera would: the PNG's pixels go to an independent QR decoder.
// Usage: node qr_decode.cjs <picture.png>   (prints the decoded text)
const fs = require('fs');
const { PNG } = require('pngjs');
const jsQR = require('jsqr');

try {
  const png = PNG.sync.read(fs.readFileSync(process.argv[2]));
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  if (!code) throw new Error('no QR code found');
  console.log(code.data);
} catch (e) {
  console.error(`qr: ${e.message}`);
  process.exit(1);
}
