// ethers on its defaults: deploys a contract that logs the chain id, block
// number, timestamp and base fee it sees, calls it, and tries a zWBTC mint
// (no key is a minter of the chain). Prints "PROBE <hash>" and "MINT <hash>".
//   node sealed_block.mjs <url> <wallet secret hex>
import { JsonRpcProvider, Wallet, Interface } from 'ethers';

const [url, secret] = process.argv.slice(2);
const provider = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, provider);
// CHAINID, NUMBER, TIMESTAMP, BASEFEE to memory, LOG0 of the four words.
const runtime = '46600052436020524260405248606052608060' + '00a000';
const init = '0x6016600c60003960166000f3' + runtime;
// ethers answers a repeated identical request (the nonce) from its own cache for 250 ms.
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
const deployed = await (await wallet.sendTransaction({ data: init })).wait();
await settle();
const probe = await (await wallet.sendTransaction({ to: deployed.contractAddress, data: '0x' })).wait();
console.log('PROBE ' + probe.hash);
await settle();
const mint = new Interface(['function mint(address,uint256)']).encodeFunctionData('mint', [wallet.address, 5n]);
const minted = await wallet.sendTransaction({ to: '0x0000000000000000000000000000000000001003', data: mint, gasLimit: 100000n });
try {
  await minted.wait();
} catch (e) {
  // A sealed failure: ethers throws with its receipt.
}
console.log('MINT ' + minted.hash);
provider.destroy();
