// Secrets the S3 bucket-client tests hand to the client; none may ever reach the log.
#pragma once

namespace tovi::testing {

inline constexpr const char* kS3TestSecrets[] = {
    "qbSecret99",
    "qbProxyPass77",
    "qbSseCustomerKey0123456789abcdef",                      // raw SSE-C key (32 bytes)
    "cWJTc2VDdXN0b21lcktleTAxMjM0NTY3ODlhYmNkZWY=",          // its base64 form
    "qbToken",                                               // session tokens (prefix)
};

}  // namespace tovi::testing
