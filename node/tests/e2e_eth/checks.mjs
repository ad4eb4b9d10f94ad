// The check lines of the client scripts: one PASS or FAIL line per check,
// then DONE, and an exit status of 1 when any check failed.
let failed = false;

export const check = (name, ok, detail = '') => {
  if (!ok) failed = true;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
};

// Runs a group of checks; an exception fails the group with the library's message.
export const attempt = async (name, fn) => {
  try {
    await fn();
  } catch (e) {
    check(name, false, String(e && e.shortMessage ? e.shortMessage + ' ' + JSON.stringify(e.info || e.error || '') : e));
  }
};

export const finish = () => {
  console.log('DONE');
  process.exit(failed ? 1 : 0);
};
