# shellcheck shell=bash
# The virtual camera's board names and option keys, read from its own tables
# in virtual/board/virtual_camera_text.cpp (sourced, not run), so that no
# script keeps a list of its own that could drift from them.
#   virtual_board_names     every board KELVORA_VIRTUAL_CAMERA takes, in table order
#   virtual_option_keys     every key it takes
_virtual_camera_text="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/virtual/board/virtual_camera_text.cpp"
_virtual_table() { sed -n "/$1\[\] = {/,/^};/p" "$_virtual_camera_text" | grep -o "$2" | cut -d'"' -f2; }
virtual_board_names() { _virtual_table kBoards '{"[a-z0-9-]*", BoardFamily'; }
virtual_option_keys() { _virtual_table kKeys '^    {"[a-z_]*",'; }
