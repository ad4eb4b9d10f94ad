// Compiles contracts/Loops.sol with the solc package and writes each contract's runtime
// bytecode (hex) to bytecode/<Name>.hex. Run from the repository root: node bench/evm/compile.js
const fs = require('fs');
const path = require('path');
const solc = require('solc');

const source = fs.readFileSync(path.join(__dirname, 'contracts', 'Loops.sol'), 'utf8');
const input = {
  language: 'Solidity',
  sources: { 'Loops.sol': { content: source } },
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: 'cancun',
    outputSelection: { '*': { '*': ['evm.deployedBytecode.object', 'abi'] } },
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
for (const e of output.errors || []) {
  if (e.severity === 'error') {
    console.error(e.formattedMessage);
    process.exit(1);
  }
}
const outDir = path.join(__dirname, 'bytecode');
fs.mkdirSync(outDir, { recursive: true });
for (const [name, c] of Object.entries(output.contracts['Loops.sol'])) {
  fs.writeFileSync(path.join(outDir, `${name}.hex`), c.evm.deployedBytecode.object + '\n');
  console.log(`${name}: ${c.evm.deployedBytecode.object.length / 2} bytes`);
}
console.log(`solc ${solc.version()}`);
