// A process that kills itself right before its k-th change of a tree: renameat2, fchown, fchmod,
// unlinkat, and fchmodat2 through syscall(), counted together from 1. Link qrix_kill_before_change
// only into executables that need it: it defines those functions for the whole process.
#ifndef QRIX_TEST_KILL_BEFORE_CHANGE_H
#define QRIX_TEST_KILL_BEFORE_CHANGE_H

namespace qrixtest {

/// From now on the process sends itself SIGKILL right before its `change`-th change, counted
/// from this call; 0 never.
void KillBeforeChange(int change);

} // namespace qrixtest

#endif
