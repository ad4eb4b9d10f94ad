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

// The message of a refused request, as each library reports it.
export const refusal = async (fn) => {
  try {
    await fn();
    return 'no refusal';
  } catch (e) {
    return [e.message, e.details, e.error && e.error.message, e.info && JSON.stringify(e.info)].join(' ');
  }
};

export const finish = () => {
  console.log('DONE');
  process.exit(failed ? 1 : 0);
};
