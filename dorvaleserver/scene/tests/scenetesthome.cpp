// The scene's test programs' private HOME: the configuration folder, the log
// and what the model import writes stay the program's own; made before the
// first test reads the home directory.
#include <utilstestsupport/privatehome.h>

namespace qv::test {
namespace {

[[maybe_unused]] const bool kPrivateHome = AddPrivateHomeEnvironment("qvscenehome");

}  // namespace
}  // namespace qv::test
