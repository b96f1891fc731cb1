// Tables of cases (TEST_P): each row a struct whose `name` says the case, shown by that name in
// GoogleTest's messages and in the names of the instantiated tests.
#ifndef QRIX_TEST_CASE_TABLE_H
#define QRIX_TEST_CASE_TABLE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

/// Defines PrintTo for the row type `Row` in the namespace where it stands, so that GoogleTest
/// prints a row as its `name` instead of its bytes. Write it after the row's definition:
/// `QRIXTEST_PRINT_BY_NAME(SetEnvCase);`.
#define QRIXTEST_PRINT_BY_NAME(Row)                                                                \
    [[maybe_unused]] void PrintTo(const Row &row, std::ostream *out)                               \
    {                                                                                              \
        *out << row.name;                                                                          \
    }                                                                                              \
    static_assert(true)

namespace qrixtest {

/// Names each instantiated case by its row's `name`: the last argument of
/// INSTANTIATE_TEST_SUITE_P.
struct RowName {
    template <typename Row> std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

} // namespace qrixtest

#endif
