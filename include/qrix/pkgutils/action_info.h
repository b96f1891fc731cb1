// The action description: which package a worker acts on, where, and in which kind of action.
// A handle: copies share one record.
#ifndef QRIX_PKGUTILS_ACTION_INFO_H
#define QRIX_PKGUTILS_ACTION_INFO_H

#include <qrix/pkgutils/export.h>

#include <memory>
#include <string>

namespace QRIX::PkgUtils {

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
    ActionInfo(const ActionInfo &other);
    ActionInfo &operator=(const ActionInfo &other);
    ~ActionInfo();

    /// A copy of the package name.
    std::string GetPkgName() const;
    /// Stores a copy of `name`. Sets 0x0D00 and keeps the previous name when `name` is empty.
    bool SetPkgName(const std::string &name);

    /// A copy of the package user name.
    std::string GetPkgUserName() const;
    /// Stores a copy of `name`, empty included; always true.
    bool SetPkgUserName(const std::string &name);

    /// A copy of the root directory, as it was set.
    std::string GetRootDir() const;
    /// Stores a copy of `dir`, unchecked beyond emptiness. Sets 0x0D00 and keeps the previous
    /// value when `dir` is empty.
    bool SetRootDir(const std::string &dir);

    /// The action type: ActionNone or one ActionType bit.
    unsigned int GetActionType() const;
    /// Stores `type` when it is 0 or a single bit from 1 to 32; otherwise sets 0x0D00 and keeps the
    /// previous type.
    bool SetActionType(unsigned int type);

private:
    struct Private;
    std::shared_ptr<Private> d;
};

} // namespace QRIX::PkgUtils

#endif // QRIX_PKGUTILS_ACTION_INFO_H
