// The model import's test program's private HOME: the configuration folder,
// the log and what the imports write stay the program's own; made before the
// first test reads the home directory.
#include <utilstestsupport/privatehome.h>

namespace qv::test {
namespace {

[[maybe_unused]] const bool kPrivateHome = AddPrivateHomeEnvironment("qvmodelimporthome");

}  // namespace
}  // namespace qv::test
