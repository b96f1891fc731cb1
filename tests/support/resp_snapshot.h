// What the package manager can read back from a response: the stream dump and the message array.
#ifndef QRIX_TEST_RESP_SNAPSHOT_H
#define QRIX_TEST_RESP_SNAPSHOT_H

#include <qrix/pkgutils/worker_resp.h>

#include <json/json.h>

#include <ostream>
#include <sstream>
#include <string>

namespace qrixtest {

// Collects what DumpEnv streams into one string, so that two dumps can be compared whole.
inline std::string DumpOf(const QRIX::PkgUtils::WorkerResp &resp)
{
    std::ostringstream out;
    resp.DumpEnv(out);
    return out.str();
}

// Owns its string and its JSON value, so a snapshot does not follow later changes to the response
// it was taken from.
struct RespSnapshot {
    std::string dump;
    Json::Value errors;

    static RespSnapshot Of(const QRIX::PkgUtils::WorkerResp &resp)
    {
        return {DumpOf(resp), resp.GetErrJsonArray()};
    }
    bool operator==(const RespSnapshot &other) const
    {
        return dump == other.dump && errors == other.errors;
    }
    bool operator!=(const RespSnapshot &other) const { return !(*this == other); }
};

// GoogleTest finds this by argument-dependent lookup and prints both snapshots in readable form
// when a comparison fails.
inline std::ostream &operator<<(std::ostream &out, const RespSnapshot &snapshot)
{
    return out << "dump:\n" << snapshot.dump << "errors: " << snapshot.errors.toStyledString();
}

} // namespace qrixtest

#endif
