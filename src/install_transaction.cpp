#include <qrix/pkgutils/install_transaction.h>

#include "error_report.h"
#include "root_dir_private.h"

namespace QRIX::PkgUtils {

struct InstallTransaction::Private {
    RootDir root;
};

InstallTransaction::InstallTransaction(const RootDir &root) : d(new Private{root}) {}

InstallTransaction::~InstallTransaction()
{
    Abort();
}

bool InstallTransaction::AddDirs(const std::string &, const FileAttrs &)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

bool InstallTransaction::AddFile(const std::string &, const std::string &, const FileAttrs &, bool)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

bool InstallTransaction::AddSymlink(const std::string &, const std::string &, bool)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

bool InstallTransaction::AddRemoval(const std::string &)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

bool InstallTransaction::Commit(Durability)
{
    return QRIX_FAIL(QXC_ERR_INVALID_ARG);
}

void InstallTransaction::Abort() {}

} // namespace QRIX::PkgUtils
