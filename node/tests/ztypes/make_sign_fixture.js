// Writes sign_fixture.json: signatures made by ethers over the SHA-256 digest
// of each message, with the messages' digests, to check our verifier, key
// forms and hashes against independent implementations. Run from the repository root:
//   node node/tests/ztypes/make_sign_fixture.js
const { ethers } = require("ethers");
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");

const messages = [
  "abc",
  "",
  "register_validator_paid:zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf",
  "btc_withdrawal:zPub0000000000000000000000000000000000000001:1000:bc1qexample",
  "caf\u00e9 \u{1F600} unicode",
];
const keys = [
  "0x0000000000000000000000000000000000000000000000000000000000000001",
  "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
];
for (let i = 0; i < 10; i++) keys.push(ethers.keccak256(ethers.toUtf8Bytes("zanvo fixture key " + i)));

const cases = [];
keys.forEach((key, ki) => {
  const signer = new ethers.SigningKey(key);
  const address = ethers.computeAddress(signer.publicKey).toLowerCase().slice(2);
  const message = messages[ki % messages.length];
  const bytes = ethers.toUtf8Bytes(message);
  const sig = signer.sign(ethers.sha256(bytes));
  cases.push({
    secret: key.slice(2),
    public_key: signer.publicKey.slice(4),
    address,
    message_hex: ethers.hexlify(bytes).slice(2),
    signature: "zSig" + sig.r.slice(2) + sig.s.slice(2),
    recovery_id: sig.yParity,
    keccak256: ethers.keccak256(bytes).slice(2),
    sha256: ethers.sha256(bytes).slice(2),
    sha3_256: crypto.createHash("sha3-256").update(bytes).digest("hex"),
  });
});
const out = path.join(__dirname, "sign_fixture.json");
fs.writeFileSync(out, JSON.stringify({ generator: "ethers " + ethers.version, cases }, null, 1) + "\n");
console.log("wrote", out, cases.length, "cases");
