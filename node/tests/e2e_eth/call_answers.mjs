// ethers v6 against a running node: reverts of eth_call and eth_estimateGas
// decoded by the library (Error(string), a custom error, panics), a write that
// would revert refused before anything is sent, and the estimate of a
// storage-clearing call: the lowest limit that succeeds, enough when sent.
// Prints one PASS or FAIL line per check, then DONE.
//   node call_answers.mjs <url> <wallet secret hex>
import { JsonRpcProvider, Wallet, ContractFactory } from 'ethers';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
const provider = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, provider);
// ethers answers a repeated identical request (the next nonce) from its own cache for 250 ms.
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
// The error a promise rejects with (none when it resolves).
const rejection = async (promise) => {
  try {
    await promise;
    return null;
  } catch (e) {
    return e;
  }
};
const describe = (e) => (e ? `${e.code} ${e.reason} ${e.revert && e.revert.name} ${e.shortMessage}` : 'no error');

const SOURCE = `
pragma solidity ^0.8.0;
contract Reverts {
  error Custom(uint256 code, string why);
  mapping(uint256 => uint256) public slots;
  function requireText() external pure { require(false, "text reason"); }
  function custom() external pure { revert Custom(7, "seven"); }
  function assertion(uint256 x) external pure { assert(x == 1); }
  function divide(uint256 a) external pure returns (uint256) { return 10 / a; }
  function fill(uint256 n) external { for (uint256 i = 0; i < n; i++) slots[i] = i + 1; }
  function clear(uint256 n) external { for (uint256 i = 0; i < n; i++) delete slots[i]; }
}`;

await attempt('reverts', async () => {
  const { abi, bytecode } = compileContract('Reverts', SOURCE);
  const contract = await new ContractFactory(abi, bytecode, wallet).deploy({ type: 0 });
  await contract.waitForDeployment();

  let e = await rejection(contract.requireText.staticCall());
  check('eth_call: require text decoded', e && e.code === 'CALL_EXCEPTION' && e.reason === 'text reason', describe(e));
  e = await rejection(contract.custom.staticCall());
  check('eth_call: custom error decoded', e && e.revert && e.revert.name === 'Custom' && e.revert.args[0] === 7n &&
    e.revert.args[1] === 'seven', describe(e));
  e = await rejection(contract.assertion.staticCall(2));
  check('eth_call: assert panic decoded', e && e.revert && e.revert.name === 'Panic' && e.revert.args[0] === 1,
    describe(e));
  e = await rejection(contract.divide.staticCall(0));
  check('eth_call: division panic decoded', e && e.revert && e.revert.name === 'Panic' && e.revert.args[0] === 0x12,
    describe(e));
  check('eth_call: a call that succeeds answers', (await contract.divide.staticCall(5)) === 2n);

  e = await rejection(contract.custom.estimateGas());
  const decoded = e && e.data ? contract.interface.parseError(e.data) : null;
  check('eth_estimateGas: custom error data', e && e.code === 'CALL_EXCEPTION' && decoded && decoded.name === 'Custom' &&
    decoded.args[0] === 7n, describe(e));
  const nonce = await provider.getTransactionCount(wallet.address);
  e = await rejection(contract.requireText({ type: 0 }));
  check('a write that would revert is refused before it is sent', e && e.reason === 'text reason', describe(e));
  check('nothing was sent', (await provider.getTransactionCount(wallet.address)) === nonce);

  // Clearing storage earns refunds: a run needs more gas than it finally uses.
  await settle();
  await (await contract.fill(12, { type: 0 })).wait();
  const estimate = await contract.clear.estimateGas(12);
  await settle();
  e = await rejection((await contract.clear(12, { type: 0, gasLimit: estimate - 1n })).wait());
  check('one gas less than the estimate is not enough', e && e.receipt && e.receipt.status === 0, describe(e));
  await settle();
  const receipt = await (await contract.clear(12, { type: 0, gasLimit: estimate })).wait();
  check('the storage-clearing call sent with the estimate succeeds', receipt.status === 1 && receipt.gasUsed < estimate,
    `${receipt.status} ${receipt.gasUsed} ${estimate}`);
  check('its storage is cleared', (await contract.slots(11)) === 0n);
});

provider.destroy();
finish();
