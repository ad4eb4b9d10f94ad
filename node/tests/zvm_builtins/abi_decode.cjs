// Decodes contract answers the way a wallet does: ethers' Interface with the
// usual token and pair ABIs. Input: a JSON file of [{fn, data}]; output: one
// JSON array of the decoded values (integers as decimal text).
const { Interface } = require('ethers');
const fs = require('fs');

const abi = new Interface([
  'function name() view returns (string)',
  'function symbol() view returns (string)',
  'function decimals() view returns (uint8)',
  'function totalSupply() view returns (uint256)',
  'function balanceOf(address) view returns (uint256)',
  'function allowance(address,address) view returns (uint256)',
  'function getReserves() view returns (uint256,uint256)',
  'function getAmountsOut(uint256,address[]) view returns (uint256[])',
  'function WETH() view returns (address)',
]);

const plain = (v) => (typeof v === 'bigint' ? v.toString() : Array.isArray(v) ? v.map(plain) : v);
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({ fn, data }) => {
  try {
    return plain([...abi.decodeFunctionResult(fn, data)]);
  } catch (e) {
    return { error: e.shortMessage || String(e) };
  }
});
console.log(JSON.stringify(out));
