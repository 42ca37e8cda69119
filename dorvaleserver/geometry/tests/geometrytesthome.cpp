// The geometry test program's private HOME: the configuration folder and the
// log stay the program's own; made before the first test reads the home
// directory.
#include <utilstestsupport/privatehome.h>

namespace qv::test {
namespace {

[[maybe_unused]] const bool kPrivateHome = AddPrivateHomeEnvironment("qvgeometryhome");

}  // namespace
}  // namespace qv::test
