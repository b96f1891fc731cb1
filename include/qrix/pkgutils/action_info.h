/// \file
/// The action description: which package a worker acts on, where, and in which kind of action.
/// A handle: copies share one record.
#ifndef QRIX_PKGUTILS_ACTION_INFO_H
#define QRIX_PKGUTILS_ACTION_INFO_H

#include <qrix/pkgutils/export.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

/// Which package a worker acts on (its name and user name), where (the root directory) and in
/// which kind of action. A handle: copies share one record, which lives as long as the last copy;
/// calls on copies must not overlap in time. A failed setter returns false, sets the error state
/// (meaningful only after a false result; success never clears it) and keeps the previous value.
/// Thread safety: copies may be made and destroyed on different threads; the shared record is
/// not guarded, so calls on one record are serialised by the caller.
class QRIX_PKGUTILS_API ActionInfo {
public:
    /// The accepted action types: none, or exactly one of the six single bits.
    enum ActionType : unsigned int {
        ActionNone = 0,
        ActionInstall = 1u << 0,
        ActionRemove = 1u << 1,
        ActionUpgrade = 1u << 2,
        ActionDowngrade = 1u << 3,
        ActionReinstall = 1u << 4,
        ActionConfigure = 1u << 5,
    };

    /// A new record: empty names and root directory, action type ActionNone.
    ActionInfo();
    /// A handle sharing the record of `other`.
    ActionInfo(const ActionInfo &other);
    /// Makes this handle share the record of `other`; returns *this.
    ActionInfo &operator=(const ActionInfo &other);
    /// Lets go of the record; the last handle frees it.
    ~ActionInfo();

    /// A copy of the package name.
    std::string GetPkgName() const;
    /// Stores a copy of `name`. Returns true when stored. Sets QXC_ERR_INVALID_ARG (0x0D00) and
    /// keeps the previous name when `name` is empty.
    bool SetPkgName(const std::string &name);

    /// A copy of the package user name.
    std::string GetPkgUserName() const;
    /// Stores a copy of `name`, empty included; always true.
    bool SetPkgUserName(const std::string &name);

    /// A copy of the root directory, as it was set.
    std::string GetRootDir() const;
    /// Stores a copy of `dir`, unchecked beyond emptiness. Returns true when stored. Sets
    /// QXC_ERR_INVALID_ARG (0x0D00) and keeps the previous value when `dir` is empty.
    bool SetRootDir(const std::string &dir);

    /// The action type: ActionNone or one ActionType bit.
    unsigned int GetActionType() const;
    /// Stores `type` when it is 0 or a single bit from 1 to 32 and returns true; otherwise sets
    /// QXC_ERR_INVALID_ARG (0x0D00), keeps the previous type and returns false.
    bool SetActionType(unsigned int type);

private:
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ACTION_INFO_H
