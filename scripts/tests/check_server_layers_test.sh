#!/usr/bin/env bash
# Runs check_server_layers.sh on small trees it makes, one per case, and
# fails when the check's verdict or its message is not the expected one.
# Usage: check_server_layers_test.sh CHECK (the path of check_server_layers.sh)
set -uo pipefail

check="${1:?usage: check_server_layers_test.sh CHECK}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The scene's include path before it named its library.
kOldScenePath="dorvaleserver/scene"

# name | file under the tree (or "links") | its line | exit code | text the output holds
kCases=(
  "scene includes geometry|dorvaleserver/scene/source/scene/core/scene.cpp|#include <dorvalegeometry/raycast.h>|1|dorvaleserver/scene/source/scene/core/scene.cpp:1: dorvalescene includes <dorvalegeometry/raycast.h> of dorvalegeometry"
  "sensing header includes loaders, quoted and indented|dorvaleserver/sensing/include/dorvalesensing/pcfmanager.h|  #  include \"dorvaleloaders/loaderhost.h\"|1|dorvalesensing includes <dorvaleloaders/loaderhost.h> of dorvaleloaders"
  "loaders include the application|dorvaleserver/loaders/source/roomloader.cpp|#include <dorvaleserver/app/dorvaleserver.h>|1|dorvaleloaders includes <dorvaleserver/app/dorvaleserver.h> of dorvaleserver"
  "the scene through an old path of the application|dorvaleserver/scene/include/dorvalescene/core/node.h|#include <$kOldScenePath/core/node.h>|1|of dorvaleserver"
  "geometry includes the scene|dorvaleserver/geometry/source/raycast.cpp|#include <dorvalescene/core/scene.h>|0|no server library reaches up"
  "the application includes the loaders|dorvaleserver/source/app/dorvaleserver.cpp|#include <dorvaleloaders/loaderhost.h>|0|no server library reaches up"
  "a test of the application includes it|dorvaleserver/tests/scene_test.cpp|#include <dorvaleserver/app/dorvaleserver.h>|0|no server library reaches up"
  "a test of the scene includes the application|dorvaleserver/scene/tests/scene_test.cpp|#include <dorvaleserver/app/dorvaleserver.h>|1|dorvalescene includes <dorvaleserver/app/dorvaleserver.h> of dorvaleserver"
  "a test of geometry includes sensing's test support|dorvaleserver/geometry/tests/raycast_test.cpp|#include <dorvalesensingtestsupport/sensedscene.h>|1|dorvalegeometry includes <dorvalesensingtestsupport/sensedscene.h> of dorvalesensing"
  "a test of sensing includes the scene's test support|dorvaleserver/sensing/tests/scene_test.cpp|#include <dorvalescenetestsupport/meshnodes.h>|0|no server library reaches up"
  "the scene reaches the loaders by a relative path|dorvaleserver/scene/source/scene/core/scene.cpp|#include \"../../../../loaders/include/dorvaleloaders/loaderhost.h\"|1|dorvalescene includes <../../../../loaders/include/dorvaleloaders/loaderhost.h> of dorvaleloaders"
  "a test of the loaders reaches the application's tests|dorvaleserver/loaders/tests/roomloader_test.cpp|#include \"../../tests/commandtestsupport.h\"|1|of dorvaleserver"
  "a relative path inside the scene|dorvaleserver/scene/source/scene/core/scene.cpp|#include \"../nodes/meshnode.h\"|0|no server library reaches up"
  "a comment names a higher header|dorvaleserver/scene/source/scene/core/scene.cpp|// #include <dorvaleserver/app/dorvaleserver.h>|0|no server library reaches up"
  "the scene links sensing from another folder|links|dorvalescene: logging dorvalesensing::@(0x55d1) glm::glm|1|dorvalescene links dorvalesensing, a higher library"
  "the model import includes the scene|dorvaleserver/modelimport/source/modelimportpool.cpp|#include <dorvalescene/core/scene.h>|1|dorvalemodelimport includes <dorvalescene/core/scene.h> of dorvalescene"
  "a test of the model import includes the scene's test support|dorvaleserver/modelimport/tests/pool_test.cpp|#include <dorvalescenetestsupport/meshnodes.h>|1|dorvalemodelimport includes <dorvalescenetestsupport/meshnodes.h> of dorvalescene"
  "the scene includes the model import's test support|dorvaleserver/scene/testsupport/include/dorvalescenetestsupport/scenetestsupport.h|#include <dorvalemodelimporttestsupport/logcapture.h>|0|no server library reaches up"
  "the model import links the scene|links|dorvalemodelimport: logging dorvalescene|1|dorvalemodelimport links dorvalescene"
  "the loaders link what is below them|links|dorvaleloaders: dorvalesensing dorvalegeometry dorvalescene utils|0|no server library reaches up"
  "the scene's tests link sensing's test support|links|dorvalescene_tests: dorvalescene dorvalesensing_testsupport::@(0x55d1) gltestsupport|1|dorvalescene_tests links dorvalesensing_testsupport, a higher library"
  "geometry's tests link the application|links|dorvalegeometry_tests: dorvalegeometry dorvaleserver|1|dorvalegeometry_tests links dorvaleserver, a higher library"
  "a test support of the scene reaches sensing's by a relative path|dorvaleserver/scene/testsupport/include/dorvalescenetestsupport/scenes.h|#include \"../../../../sensing/testsupport/include/dorvalesensingtestsupport/sensedscene.h\"|1|dorvalescene includes <../../../../sensing/testsupport/include/dorvalesensingtestsupport/sensedscene.h> of dorvalesensing"
  "a test of sensing reaches the application's test support by a relative path|dorvaleserver/sensing/tests/scene_test.cpp|#include \"../../tests/commandhostmock.h\"|1|dorvalesensing includes <../../tests/commandhostmock.h> of dorvaleserver"
  "the scene includes a device kind|dorvaleserver/scene/source/scene/core/scene.cpp|#include <headposesparsedevice/headposesparsedevice.h>|1|dorvalescene includes <headposesparsedevice/headposesparsedevice.h> of the device kind headposesparsedevice"
  "a test of geometry includes a device kind|dorvaleserver/geometry/tests/raycast_test.cpp|#include <planessparsedevice/planessparsedevice.h>|1|of the device kind planessparsedevice"
  "the scene includes the devices' common part|dorvaleserver/scene/include/dorvalescene/core/scene.h|#include <sparsedevice/ieventsender.h>|0|no server library reaches up"
  "sensing includes a device kind|dorvaleserver/sensing/source/gizmos/headposegizmo.cpp|#include <headposesparsedevice/headposesparsedevice.h>|0|no server library reaches up"
  "the scene links a device kind|links|dorvalescene: logging sparsedevice headposesparsedevice::@(0x55d1)|1|dorvalescene links headposesparsedevice, a device kind"
  "the scene's tests link a device kind|links|dorvalescene_tests: dorvalescene inputsparsedevice|1|dorvalescene_tests links inputsparsedevice, a device kind"
  "sensing links device kinds|links|dorvalesensing: dorvalescene planessparsedevice headposesparsedevice sparsedevice|0|no server library reaches up"
  "the loaders' tests link what is below them|links|dorvaleloaders_tests: dorvaleloaders_testsupport dorvalesensing_testsupport dorvalescene_testsupport utilstestsupport|0|no server library reaches up"
)

failures=0
for i in "${!kCases[@]}"; do
  IFS='|' read -r name file line wantCode wantText <<<"${kCases[$i]}"
  tree="$work/case$i"
  mkdir -p "$tree/dorvaleserver"
  args=("$tree")
  if [[ "$file" == links ]]; then
    printf '%s\n' "$line" >"$tree/links.txt"
    args+=("$tree/links.txt")
  else
    mkdir -p "$tree/$(dirname "$file")"
    printf '%s\n' "$line" >"$tree/$file"
  fi
  output="$("$check" "${args[@]}" 2>&1)"
  code=$?
  if [[ "$code" != "$wantCode" || "$output" != *"$wantText"* ]]; then
    echo "FAILED: $name: exit $code (want $wantCode), output:"
    echo "$output"
    failures=$((failures + 1))
  fi
done

# A links file that cannot be read is an error, not a pass.
"$check" "$work/case0" "$work/none.txt" >/dev/null 2>&1
code=$?
if [[ "$code" != 2 ]]; then
  echo "FAILED: a missing links file: exit $code (want 2)"
  failures=$((failures + 1))
fi

total=$((${#kCases[@]} + 1))
echo "$((total - failures)) passed, $failures failed"
((failures == 0))
