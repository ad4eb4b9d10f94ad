// Runs the bench loops (bytecode/*.hex) under @ethereumjs/evm (Cancun) and prints gas per
// second, to set beside evm_bench. Usage from the repository root: node bench/evm/compare.js
const fs = require('fs');
const path = require('path');
const { createEVM } = require('@ethereumjs/evm');
const { Common, Hardfork, Mainnet } = require('@ethereumjs/common');
const { createAddressFromString, hexToBytes, bytesToHex } = require('@ethereumjs/util');
const { keccak256 } = require('ethers');

const loops = [
  ['ArithLoop', 100000n],
  ['KeccakLoop', 20000n],
  ['StorageLoop', 20000n],
];

async function main() {
  const selector = keccak256(Buffer.from('run(uint256)')).slice(0, 10);
  for (const [name, n] of loops) {
    const code = hexToBytes('0x' + fs.readFileSync(path.join(__dirname, 'bytecode', `${name}.hex`), 'utf8').trim());
    const data = hexToBytes(selector + n.toString(16).padStart(64, '0'));
    let gas = 0n;
    let seconds = 0;
    let runs = 0;
    while (seconds < 2 || runs < 3) {
      const common = new Common({ chain: Mainnet, hardfork: Hardfork.Cancun });
      const evm = await createEVM({ common });
      const target = createAddressFromString('0x00000000000000000000000000000000000000cc');
      const caller = createAddressFromString('0x00000000000000000000000000000000000000aa');
      await evm.stateManager.putCode(target, code);
      const start = process.hrtime.bigint();
      const r = await evm.runCall({ to: target, caller, origin: caller, data, gasLimit: 1n << 36n });
      seconds += Number(process.hrtime.bigint() - start) / 1e9;
      if (r.execResult.exceptionError) throw new Error(`${name}: ${r.execResult.exceptionError.error}`);
      gas += r.execResult.executionGasUsed;
      runs += 1;
    }
    console.log(`${name}: ${(Number(gas) / seconds / 1e6).toFixed(1)} M gas/s (ethereumjs, ${runs} runs)`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
