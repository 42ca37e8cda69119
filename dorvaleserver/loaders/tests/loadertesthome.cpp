// The loaders' test program's private HOME, which holds the extraction
// folders; made before the first test reads the home directory. Every host
// joins its loads when it goes, before the folders do.
#include <utilstestsupport/privatehome.h>

namespace qv::test {
namespace {

[[maybe_unused]] const bool kPrivateHome = AddPrivateHomeEnvironment("qvloaderhome");

}  // namespace
}  // namespace qv::test
