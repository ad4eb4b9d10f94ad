// A wallet for the end-to-end tests of the built-in contracts: ethers encodes
// the call data from a human-readable signature and signs a legacy raw
// transaction as a browser wallet would.
//   node wallet.mjs <jobs json file>
// Each job is {"encode": signature, "args": [...]} or {"raw": secret hex,
// "nonce", "to", "value", "signature", "args"}; one output line per job.
import { readFileSync } from 'fs';
import { Interface, Wallet } from 'ethers';

const CHAIN_ID = 1383295057;
const [jobsFile] = process.argv.slice(2);

const encode = (signature, args) => {
  const fragment = new Interface([`function ${signature}`]);
  return fragment.encodeFunctionData(fragment.fragments[0].name, JSON.parse(args));
};

const jobs = JSON.parse(readFileSync(jobsFile, 'utf8'));
for (const job of jobs) {
  if (job.encode) {
    console.log(encode(job.encode, JSON.stringify(job.args)));
  } else {
    const wallet = new Wallet('0x' + job.raw);
    console.log(await wallet.signTransaction({
      type: 0, chainId: CHAIN_ID, nonce: job.nonce, to: job.to, value: BigInt(job.value),
      data: encode(job.signature, JSON.stringify(job.args)), gasLimit: 1_000_000n, gasPrice: 1_000_000_000n,
    }));
  }
}
