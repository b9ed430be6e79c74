#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vek::test {

// One fuzz input for the update-package readers. Its first byte picks what the rest is:
//   0: a descriptor file, read without the check, as a metadescriptor, and with the check (which must fail:
//      nothing in it carries the test key's signature);
//   1: a descriptor whose signed text gets a valid signature here; what is parsed must be what is signed;
//   2: a ZIP file, checked against a fixed descriptor and extracted: nothing may land outside the folder.
// Answers what went wrong, empty when nothing did. Signs with the key at VEK_TEST_UPDATE_KEY, whose
// certificate the program must have as ":/update/certificate.pem".
QString checkPackageInput(const uint8_t *data, size_t size);

} // namespace vek::test
