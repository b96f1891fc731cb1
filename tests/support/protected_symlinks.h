// fs.protected_symlinks held at a value for one test: the setting is the whole system's, so a
// test that changes it holds a lock on it that every other such test waits for, and puts the
// value found back when it ends, whether it passed or not.
#ifndef QRIX_TEST_PROTECTED_SYMLINKS_H
#define QRIX_TEST_PROTECTED_SYMLINKS_H

namespace qrixtest {

class ProtectedSymlinksSetting {
public:
    /// Locks the setting and sets it to `value` (0 or 1). IsHeld() tells whether it now has that
    /// value: false where it differs and cannot be written (a test then skips).
    explicit ProtectedSymlinksSetting(int value);
    /// Restores the value found, when it was changed, and lets go of the lock.
    ~ProtectedSymlinksSetting();
    ProtectedSymlinksSetting(const ProtectedSymlinksSetting &) = delete;
    ProtectedSymlinksSetting &operator=(const ProtectedSymlinksSetting &) = delete;

    bool IsHeld() const { return held_; }

private:
    int lockFd_ = -1;
    char found_ = 0; // the value found, as its digit; 0 when unchanged
    bool held_ = false;
};

} // namespace qrixtest

#endif
