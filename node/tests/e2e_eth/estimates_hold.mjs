// A transaction sent with the estimate as its gas limit, as ethers does on
// its defaults, succeeds when the contract keeps its books once per second
// (Uniswap V2's price accumulators) or once per block (a lending market's
// interest index), or counts the calls made within a second (dearer in the
// same second as the last call), and the last transaction sealed called it:
// sealed in the same second as that one, a second later, or after another block.
// A contract that takes one call a second, called in this one, fails its
// estimate with its revert while the clock is in that second (a transaction
// sent then lands there), and is estimated once the second has passed.
// Prints one PASS or FAIL line per check, then DONE.
//   node estimates_hold.mjs <url> <wallet secret hex>
import { ContractFactory, JsonRpcProvider, Wallet } from 'ethers';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
// No answer cache: the nonce is asked for again within 250 ms.
const provider = new JsonRpcProvider(url, undefined, { cacheTimeout: -1 });
const wallet = new Wallet('0x' + secret, provider);

const SOURCE = `
pragma solidity ^0.8.0;
contract Pair {
  uint112 reserve0 = 1000;
  uint112 reserve1 = 2000;
  uint32 blockTimestampLast;
  uint256 public price0CumulativeLast;
  uint256 public price1CumulativeLast;
  function sync() external {
    uint32 blockTimestamp = uint32(block.timestamp % 2**32);
    unchecked {
      uint32 timeElapsed = blockTimestamp - blockTimestampLast;
      if (timeElapsed > 0) {
        price0CumulativeLast += uint256(reserve1) * 2**112 / reserve0 * timeElapsed;
        price1CumulativeLast += uint256(reserve0) * 2**112 / reserve1 * timeElapsed;
      }
    }
    blockTimestampLast = blockTimestamp;
  }
}
contract Bucket {
  uint256 public second;
  uint256 public count;
  mapping(uint256 => uint256) public seen;
  function hit() external {
    if (block.timestamp == second) {
      count += 1;
      seen[count] = block.timestamp;
    } else {
      second = block.timestamp;
    }
  }
}
contract Turnstile {
  uint256 public last;
  function pass() external {
    require(block.timestamp > last, "one call a second");
    last = block.timestamp;
  }
}
contract Market {
  uint256 public accrualBlockNumber;
  uint256 public borrowIndex = 1e18;
  function accrue() external {
    if (accrualBlockNumber == block.number) return;
    borrowIndex = borrowIndex * 1001 / 1000;
    accrualBlockNumber = block.number;
  }
}`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const blockTime = async (number) => (await provider.getBlock(number)).timestamp;

async function deploy(name) {
  const { abi, bytecode } = compileContract(name, SOURCE);
  const contract = await new ContractFactory(abi, bytecode, wallet).deploy();
  await contract.waitForDeployment();
  return contract;
}

// One row: a transaction does the books, then another is estimated and sent
// with that estimate. Answers the two receipts and the estimate.
async function row(method, timing) {
  if (timing === 'same second') await sleep(1000 - (Date.now() % 1000));  // the whole row fits in one second
  const books = await (await method()).wait();
  const estimate = await method.estimateGas();
  if (timing === 'a second later') await sleep(Math.max(0, ((await blockTime(books.blockNumber)) + 1) * 1000 - Date.now()) + 50);
  if (timing === 'after another block') await (await wallet.sendTransaction({ to: Wallet.createRandom().address, value: 1n })).wait();
  const sent = await method({ gasLimit: estimate });
  const receipt = await provider.waitForTransaction(sent.hash);
  return { books, receipt, estimate };
}

await attempt('estimates hold in the block the transaction lands in', async () => {
  const pair = await deploy('Pair');
  const market = await deploy('Market');
  const bucket = await deploy('Bucket');
  for (const [name, method] of [['once per second', pair.sync], ['once per block', market.accrue],
                                ['counted per second', bucket.hit]]) {
    for (const timing of ['same second', 'a second later', 'after another block']) {
      // The same second cannot be had on a busy machine every time: a few tries.
      let run;
      for (let tries = 0; tries < 20; ++tries) {
        run = await row(method, timing);
        if (timing !== 'same second' || (await blockTime(run.receipt.blockNumber)) === (await blockTime(run.books.blockNumber))) break;
      }
      const { books, receipt, estimate } = run;
      const [then, now] = [await blockTime(books.blockNumber), await blockTime(receipt.blockNumber)];
      check(`${name}, ${timing}: sealed with gas = the estimate`, receipt.status === 1 && receipt.gasUsed <= estimate,
            `status ${receipt.status}, gas used ${receipt.gasUsed} of ${estimate}, blocks ${books.blockNumber}@${then} ${receipt.blockNumber}@${now}`);
      const wanted = timing === 'same second' ? now === then : timing === 'a second later' ? now > then
                   : receipt.blockNumber > books.blockNumber + 1;
      check(`${name}, ${timing}: sealed as the row says`, wanted, `blocks ${books.blockNumber}@${then} ${receipt.blockNumber}@${now}`);
    }
  }
});

await attempt('no estimate for a call that reverts where the transaction lands', async () => {
  const turnstile = await deploy('Turnstile');
  // The estimate must be asked in the second of the call before it: a few
  // tries on a busy machine.
  let books, refused, answered, inSecond = false;
  for (let tries = 0; tries < 20 && !inSecond; ++tries) {
    await sleep(1000 - (Date.now() % 1000));
    books = await (await turnstile.pass()).wait();
    refused = undefined;
    answered = undefined;
    try {
      answered = await turnstile.pass.estimateGas();
    } catch (e) {
      refused = e;
    }
    // The node read its clock before it answered: still in the block's second.
    inSecond = Math.floor(Date.now() / 1000) === await blockTime(books.blockNumber);
  }
  check('one call a second: estimated within its last call\'s second', inSecond, `block ${books.blockNumber}`);
  check('one call a second: its estimate fails with the revert there',
        refused !== undefined && refused.code === 'CALL_EXCEPTION' && refused.reason === 'one call a second',
        refused ? `${refused.code} ${refused.reason}` : `estimated ${answered}`);
  await sleep(Math.max(0, ((await blockTime(books.blockNumber)) + 1) * 1000 - Date.now()) + 50);
  const estimate = await turnstile.pass.estimateGas();
  const receipt = await provider.waitForTransaction((await turnstile.pass({ gasLimit: estimate })).hash);
  check('one call a second: estimated a second later, sealed with that gas', receipt.status === 1,
        `status ${receipt.status}, gas used ${receipt.gasUsed} of ${estimate}`);
});

provider.destroy();
finish();
