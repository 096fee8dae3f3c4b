// The one version of the product: tovifs, tovimgr and QuillbridgeExt print the same text.
#pragma once

namespace tovi {

// The release and the build it was made from.
#define TOVI_RELEASE "26.03.1"
#define TOVI_BUILD_ID "b23574167"

// What --version prints in every program.
inline constexpr char kVersionText[] = "Quillbridge v" TOVI_RELEASE "+" TOVI_BUILD_ID;
// The release as a semantic version (no leading zeros), for comparing with published releases.
inline constexpr char kReleaseSemver[] = "26.3.1";

}  // namespace tovi
