#!/usr/bin/env bash
# Seeds for the PTSL reply fuzz target. Usage: seed.sh <corpus-root>; fills
# <corpus-root>/fuzz_ptsl_reply/. Each seed is the byte that picks the reader in the target
# (0 RegisterConnection … 9 ImportAudioToClipList, 10 bit depth and timecode rate, 11 the
# session text with the track name on its first line, 12 the error list beside a reply) followed
# by a reply as Pro Tools sends it.
# A folder already seeded by this version of the script is left as it is, so the fuzzer's own
# finds stay; a changed script writes its seeds again beside them.
set -euo pipefail
corpus="$1/fuzz_ptsl_reply"
mkdir -p "$corpus"
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cksum < "$0")"
[ -e "$corpus/.seeded" ] && [ "$(cat "$corpus/.seeded")" = "$version" ] && exit 0
seed() {  # seed <reader byte> <name> <text>
  { printf "\\x$(printf '%02x' "$1")"; printf '%s' "$3"; } > "$corpus/$2"
}
seed 0 register '{"session_id":"5f0c-11"}'
seed 1 edit-mode '{"current_setting":"EMode_Slip"}'
seed 2 sample-rate '{"sample_rate":"SRate_48000"}'
seed 3 session-path '{"session_path":{"path":"/Сессии/Фильм/Фильм.ptx","info":{"is_online":true}}}'
seed 4 session-info '{"session_info":"TRACK NAME:\tSFX 1\n1\t1\tDoor\t0\t48000\t48000\tUnmuted\n"}'
seed 5 edit-mode-options '{"edit_mode_options":{"tab_to_transients":false,"link_timeline_and_edit_selection":false}}'
seed 6 timeline-selection '{"in_time":"0","out_time":48000}'
seed 6 timeline-array '["+7"," 9 "]'
seed 7 track-list '{"track_list":[{"id":"t1","name":"SFX 1","type":"TType_Audio","format":"TFormat_Stereo","index":1,"color":"#ff0000","track_attributes":{"is_selected":"TAState_SetExplicitly","contains_clips":true,"is_hidden":"TAState_None","is_open":false}},{"id":"t2","name":"Фон","index":null}]}'
seed 7 track-list-arrays '[[["t3","SFX 3","TType_Audio",null,7,null,null,["TAState_SetImplicitly",true]]]]'
seed 8 create-clips '{"clip_list":[{"clip_ids":["c-1","c-2"]}]}'
seed 9 import '{"file_list":[{"original_input_path":"/r/a.wav","destination_file_list":[{"file_path":"/s/Audio Files/a.wav","file_id":"f1","clip_id_list":["c1"]}]}],"failure_list":[{"file_path":"/r/b.wav","error":null}]}'
seed 10 bit-depth '{"current_setting":"BDepth_32Float"}'
seed 10 frame-rate '{"current_setting":"STCRate_Fps2997Drop"}'
{ printf '\x0b'; printf 'SFX 1\n'; cat "$here/../tests/data/session_export.txt"; } > "$corpus/session-export"
{ printf '\x0b'; printf 'SFX 1\r\n'; sed 's/$/\r/' "$here/../tests/data/session_export.txt"; } > "$corpus/session-export-crlf"
seed 12 errors '{"errors":[{"command_error_type":"PT_Info","command_error_message":"готово","is_warning":true},{"command_error_type":"PT_UnknownError","command_error_message":"нет","is_warning":"X_False"}]}'
seed 12 errors-array '[[{"is_warning":1.0},{"is_warning":1}]]'
# Nested a million levels deep (2 MB): such a reply once overflowed the stack of the first poll.
deep() { head -c 1000000 /dev/zero | tr '\0' "$1"; }
{ printf '\x0c{"errors":[{"is_warning":'; deep '['; deep ']'; printf '}]}'; } > "$corpus/errors-deep"
{ printf '\x05{"edit_mode_options":'; deep '['; deep ']'; printf '}'; } > "$corpus/edit-mode-options-deep"
printf '%s' "$version" > "$corpus/.seeded"
