#!/bin/sh
# The layers' include rules, checked by grep over the source tree given as $1:
# - the public header VelaPlayer.h includes nothing of the engine, the output devices or the
#   platform layer, so neither reaches a host;
# - the decoder, the output devices, the platform layer and the common pieces include nothing
#   of the engine or the effect stage above them.
src=${1:?usage: check_layers.sh SOURCE_DIR}
status=0
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'

if grep -nE "${include}(player|output|platform)/" "$src/VelaPlayer.h"; then
    echo "VelaPlayer.h includes an engine, output or platform header" >&2
    status=1
fi
for dir in decoder output platform common; do
    if grep -rnE "${include}(player|effect)/" "$src/$dir"; then
        echo "src/$dir includes an engine or effect header" >&2
        status=1
    fi
done
exit $status
