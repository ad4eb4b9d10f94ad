// Runs the precompiles of @ethereumjs/evm (Cancun) on the cases of a file:
// one case per line, "<id> <gas> <hex input>"; prints "<ok 0/1> <gas> <hex output>".
const fs = require('fs');
const { Common, Mainnet, Hardfork } = require('@ethereumjs/common');
const { createEVM, getActivePrecompiles } = require('@ethereumjs/evm');
const { hexToBytes, bytesToHex } = require('@ethereumjs/util');

(async () => {
  const evm = await createEVM({ common: new Common({ chain: Mainnet, hardfork: Hardfork.Cancun }) });
  const common = evm.common;
  const active = getActivePrecompiles(common);
  const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
  const out = [];
  for (const line of lines) {
    const [id, gas, hex] = line.split(' ');
    const addr = '00'.repeat(19) + Number(id).toString(16).padStart(2, '0');
    const fn = active.get(addr);
    const res = await fn({ data: hexToBytes('0x' + (hex ?? '')), gasLimit: BigInt(gas), common, _EVM: evm });
    const ok = res.exceptionError === undefined;
    out.push(`${ok ? 1 : 0} ${ok ? res.executionGasUsed.toString() : gas} ${ok ? bytesToHex(res.returnValue).slice(2) : ''}`);
  }
  process.stdout.write(out.join('\n') + '\n');
})();
