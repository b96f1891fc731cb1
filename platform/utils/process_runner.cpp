// ProcessRunner: the environment variables added for a program to be run, kept in call order.
#include <qrix/platform/process_runner.h>

namespace QRIXUtils {

void ProcessRunner::addEnv(const std::string &name, const std::string &value)
{
    env_.emplace_back(name, value);
}

const std::vector<std::pair<std::string, std::string>> &ProcessRunner::env() const
{
    return env_;
}

} // namespace QRIXUtils
