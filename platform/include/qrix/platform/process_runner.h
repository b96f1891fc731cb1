/// \file
/// Platform process runner: collects the environment that a started program will receive.
#ifndef QRIX_PLATFORM_PROCESS_RUNNER_H
#define QRIX_PLATFORM_PROCESS_RUNNER_H

#include <string>
#include <utility>
#include <vector>

/// Default visibility, so that the class stays visible to consumers built with hidden visibility.
#define QRIXUTILS_API __attribute__((visibility("default")))

/// The platform's utilities.
namespace QRIXUtils {

/// The environment that a program started by the platform will receive, collected in order.
class QRIXUTILS_API ProcessRunner {
public:
    /// Adds the variable `name` with `value` to the program's environment. Nothing is checked or
    /// merged: a name passed twice is recorded twice. Throws std::bad_alloc when memory runs out.
    void addEnv(const std::string &name, const std::string &value);

    /// Every (name, value) passed to addEnv, in the order of the calls.
    const std::vector<std::pair<std::string, std::string>> &env() const;

private:
    std::vector<std::pair<std::string, std::string>> env_;
};

} // namespace QRIXUtils

#endif // QRIX_PLATFORM_PROCESS_RUNNER_H
