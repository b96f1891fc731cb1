// Counts the package records (files named "*.json") that the process opens for reading, through
// an openat of its own: a test sees whether PackageDb::Open read a record or answered from its
// index.
#ifndef QRIX_TEST_RECORD_OPENS_H
#define QRIX_TEST_RECORD_OPENS_H

namespace qrixtest {

/// The record files opened for reading since the process started.
int RecordOpens();

} // namespace qrixtest

#endif
