// ActionInfo: the package action a worker is asked to run (package, user, root directory, action
// type), a handle whose setters check their values.
#include <qrix/pkgutils/action_info.h>

#include "error_report.h"

#include <cstdint>

namespace QRIX::PkgUtils {

struct ActionInfo::Private {
    std::string pkgName;
    std::string pkgUserName;
    std::string rootDir;
    std::uint32_t actionType = ActionNone;
};

namespace {

constexpr unsigned int kHighestActionType = 32;

bool IsAcceptedActionType(unsigned int type)
{
    // Clearing the lowest set bit must leave nothing, so 0 and single bits up to 32 pass; 6 & 5
    // leaves 4, and 64 exceeds the limit.
    return (type & (type - 1)) == 0 && type <= kHighestActionType;
}

// Stores `value` in `field` unless it is empty (QXC_ERR_INVALID_ARG).
bool SetNonEmpty(std::string &field, const std::string &value)
{
    if (value.empty())
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    field = value;
    return true;
}

} // namespace

ActionInfo::ActionInfo() : d(std::make_shared<Private>()) {}
ActionInfo::ActionInfo(const ActionInfo &other) = default;
ActionInfo &ActionInfo::operator=(const ActionInfo &other) = default;
ActionInfo::~ActionInfo() = default;

std::string ActionInfo::GetPkgName() const
{
    return d->pkgName;
}

bool ActionInfo::SetPkgName(const std::string &name)
{
    return SetNonEmpty(d->pkgName, name);
}

std::string ActionInfo::GetPkgUserName() const
{
    return d->pkgUserName;
}

bool ActionInfo::SetPkgUserName(const std::string &name)
{
    // An empty name is accepted here, unlike in SetPkgName.
    d->pkgUserName = name;
    return true;
}

std::string ActionInfo::GetRootDir() const
{
    return d->rootDir;
}

bool ActionInfo::SetRootDir(const std::string &dir)
{
    return SetNonEmpty(d->rootDir, dir);
}

unsigned int ActionInfo::GetActionType() const
{
    return d->actionType;
}

bool ActionInfo::SetActionType(unsigned int type)
{
    if (!IsAcceptedActionType(type))
        return QRIX_FAIL(QXC_ERR_INVALID_ARG);
    d->actionType = type;
    return true;
}

} // namespace QRIX::PkgUtils
