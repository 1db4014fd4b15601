#!/usr/bin/env bash
# Messages and files on a running stack (tools/e2e/stack.py: a test anchor, Ana an admin and
# Eva a member, both apps in test mode; run under scripts/netns-test): sending, reading pages,
# threads, search and activity across the two apps, the send's refusals, edits and deletes,
# typing and the open channel; staged uploads and their release; path inspection; the pickers
# through the dialog seam, the gallery over a fixture of pictures; attachments as data URLs,
# dragged out and saved; and sending and dragging with the anchor stopped.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
stack="$root/tools/e2e/stack.py"
export VOKRA_BIN="${VOKRA_BIN:-$root/build/bin}"
. "$root/tools/e2e/checks.sh"

stack_up --device ana:admin --device eva:member

# send ARGS-MEMBERS: the SEND of $SPACE/$GENERAL with the members given replacing the defaults.
send_args() {
  jq -cn --arg s "$SPACE" --arg c "$GENERAL" --argjson more "$1" \
    '{space:$s,channel:$c,text:"",thread:null,replyTo:null,mentions:[],paths:[],inline:[]} + $more'
}
in_general() { jq -cn --arg s "$SPACE" --arg c "$GENERAL" '{space:$s,channel:$c}'; }

# 1. A mention from Eva reaches Ana's page, activity and search.
M=$(json eva send "$(send_args '{"text":"hola @ana","mentions":["'"$ANA_PERSON"'"]}')" | jq -r .)
check "send's id" "$(grep -cE '^[0-9a-f]{32}$' <<<"$M")" 1
arrived() { [ "$(json ana messages "$(in_general)" | jq length)" = 1 ]; }
eventually 5 arrived || check "Eva's message on Ana within 5 s" "none" "one"
check "messages" "$(json ana messages "$(in_general)" | jq -c 'map({text,person,status,mine})')" \
  '[{"text":"hola @ana","person":"'"$EVA_PERSON"'","status":"sent","mine":false}]'
check "activity" "$(json ana activity '{"space":"'"$SPACE"'"}' | jq -r '.[0].id')" "$M"
check "search" "$(json ana search '{"space":"'"$SPACE"'","q":"hola"}' | jq -r '.[0].snippet')" "<mark>hola</mark> @ana"
check "search of spaces" "$(call ana search '{"space":"'"$SPACE"'","q":"   "}')" "[] 200"

# 4. Refusals, before anything is sent; then edits and deletes between the two.
check "empty text" "$(call ana send "$(send_args '{"text":"   "}')")" '"mensaje vacío" 400'
check "inline file" "$(json ana send "$(send_args '{"text":"   ","inline":[{"name":"a.txt","data":"aGk="}]}')" | jq -r . | grep -cE '^[0-9a-f]{32}$')" 1
check "@channel" "$(json ana send "$(send_args '{"text":"todos","mentions":["@channel"]}')" | jq -r . | grep -cE '^[0-9a-f]{32}$')" 1
check "unknown mention" "$(call ana send "$(send_args '{"text":"x","mentions":["nadie"]}')")" '"unknown_person" 400'
check "unreadable path first" "$(call ana send "$(send_args '{"text":"x","space":"nope","paths":["/nonexistent"]}')")" \
  '"No such file or directory (os error 2)" 400'
check "unknown space" "$(call ana send "$(send_args '{"text":"x","space":"nope"}')")" '"no_space" 400'
b64=$(printf aGk | "$VOKRA_BIN/vokra-core-tool" b64-decode std 2>&1 | sed 's/^base64: //')
check "bad inline data" "$(call ana send "$(send_args '{"text":"x","inline":[{"name":"a.txt","data":"aGk"}]}')")" "\"$b64\" 400"
check "nothing more sent" "$(json ana messages "$(in_general)" | jq length)" 3
A=$(json ana messages "$(in_general)" | jq -r '.[-1].id')
check "edit of Eva's" "$(call ana edit '{"space":"'"$SPACE"'","id":"'"$M"'","text":"mío"}')" '"no es tuyo" 400'
eva_has() { [ "$(json eva messages "$(in_general)" | jq -r --arg a "$A" 'map(select(.id==$a))|length')" = 1 ]; }
eventually 5 eva_has || check "Ana's message on Eva" "none" "one"
check "Eva deletes Ana's" "$(call eva delete '{"space":"'"$SPACE"'","id":"'"$A"'"}')" '"no es tuyo" 400'
check "admin deletes Eva's" "$(call ana delete '{"space":"'"$SPACE"'","id":"'"$M"'"}')" "null 200"
deleted() { [ "$(json eva messages "$(in_general)" | jq -r --arg m "$M" '.[]|select(.id==$m).deleted')" = true ]; }
eventually 5 deleted || check "deleted on Eva" "not deleted" "deleted"

# 5. Typing and the open channel.
check "typing nowhere" "$(call ana typing '{"space":"nope","channel":"c"}')" "null 200"
check "typing" "$(call ana typing "$(in_general)")" "null 200"
typed() { [ -n "$("$stack" log "$T" a1 | jq -c 'select(.ev=="recv" and .op=="typing")')" ]; }
eventually 5 typed || check "typing in the anchor's log" "none" "one"
check "set_active" "$(call ana set_active "$(in_general)")" "null 200"
check "last_channels" "$(jq -c .last_channels "$ANA_DATA/app.json")" '{"'"$SPACE"'":"'"$GENERAL"'"}'
t0=$(stat -c %.9Y "$ANA_DATA/app.json")
call ana set_active "$(in_general)" >/dev/null
check "same channel again: app.json untouched" "$(stat -c %.9Y "$ANA_DATA/app.json")" "$t0"
call ana set_active '{"space":"'"$SPACE"'","channel":null}' >/dev/null
check "channel null: app.json untouched" "$(stat -c %.9Y "$ANA_DATA/app.json")" "$t0"

# 2. Pages of 150, older pages, threads.
for i in $(seq 160); do
  call ana send "$(send_args '{"text":"m'"$i"'"}')" >/dev/null
done
numbered() { [ "$(json ana messages "$(in_general)" | jq -r '.[-1].ord != null')" = true ]; }
eventually 20 numbered || check "Ana's sends numbered" "not yet" "numbered"
page=$(json ana messages "$(in_general)")
check "page of 150" "$(jq -c '[length,.[0].text]' <<<"$page")" '[150,"m11"]'
ord=$(jq -r '.[0].ord' <<<"$page")
# Older than m11: m1 to m10, after the messages of the checks above.
check "before" "$(json ana messages '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","before":'"$ord"'}' |
  jq -c '[length, (map(select(.text|test("^m[0-9]+$"))|.text) | .[0], .[-1])]')" '[13,"m1","m10"]'
check "limit 0" "$(call ana messages '{"space":"'"$SPACE"'","channel":"'"$GENERAL"'","limit":0}')" "[] 200"
R=$(jq -r '.[-1].id' <<<"$page")
reply=$(json ana send "$(send_args '{"text":"respuesta","thread":"'"$R"'"}')" | jq -r .)
check "reply left out" "$(json ana messages "$(in_general)" | jq -r --arg r "$reply" 'map(select(.id==$r))|length')" 0
check "thread" "$(json ana thread '{"space":"'"$SPACE"'","root":"'"$R"'"}' | jq -c 'map(.id)')" "[\"$R\",\"$reply\"]"

# 6. Staged uploads.
stage() { call ana stage_chunk "$(jq -cn --arg id "$1" --arg n "$2" --argjson o "$3" --arg d "$4" '{id:$id,name:$n,offset:$o,data:$d}')"; }
U1="$ANA_DATA/staging/u1/_report_.pdf"
check "first piece" "$(stage u1 '..\report?.pdf' 0 aGVsbG8=)" "\"$U1\" 200"
check "second piece" "$(stage u1 '..\report?.pdf' 5 IHdvcmxk)" "\"$U1\" 200"
check "staged content" "$(cat "$U1")" "hello world"
check "repeated piece" "$(stage u1 '..\report?.pdf' 5 IHdvcmxk)" '"offset" 400'
check "content kept" "$(cat "$U1")" "hello world"
stage u1 '..\report?.pdf' 0 eA== >/dev/null
check "offset 0 restarts" "$(cat "$U1")" "x"
stage u1 '..\report?.pdf' 0 aGVsbG8= >/dev/null && stage u1 '..\report?.pdf' 5 IHdvcmxk >/dev/null
for id in "$(printf 'a%.0s' $(seq 65))" a_b a.b ""; do
  check "id '$id'" "$(stage "$id" x 0 aGk=)" '"id" 400'
done
L64=$(printf 'a%.0s' $(seq 64))
check "64 letters" "$(stage "$L64" x 0 aGk=)" "\"$ANA_DATA/staging/$L64/x\" 200"
rm -rf "$ANA_DATA/staging/$L64"
stage big x 0 eA== >/dev/null
truncate -s 536870911 "$ANA_DATA/staging/big/x"
check "up to the bound" "$(stage big x 536870911 eA==)" "\"$ANA_DATA/staging/big/x\" 200"
check "past the bound" "$(stage big x 536870912 eA==)" '"file_too_big" 400'
check "upload removed" "$([ -e "$ANA_DATA/staging/big" ] && echo there || echo gone)" gone

# 7. Sending a staged upload releases it; other paths are sent and kept.
check "failing send keeps it" "$(call ana send "$(send_args '{"space":"nope","paths":["'"$U1"'"]}')")" '"no_space" 400'
check "still staged" "$(cat "$U1")" "hello world"
check "send the upload" "$(json ana send "$(send_args '{"paths":["'"$U1"'"]}')" | jq -r . | grep -cE '^[0-9a-f]{32}$')" 1
check "staging empty" "$(ls -A "$ANA_DATA/staging")" ""
got_file() { [ "$(json eva messages "$(in_general)" | jq -c '.[-1].files[0]|{name,size}')" = '{"name":"_report_.pdf","size":11}' ]; }
eventually 10 got_file || check "the upload on Eva" "$(json eva messages "$(in_general)" | jq -c '.[-1].files[0]|{name,size}')" \
  '{"name":"_report_.pdf","size":11}'
mkdir "$ANA_DATA/victim"
echo x >"$ANA_DATA/victim/f.txt"
check "send of a path through staging/.." \
  "$(json ana send "$(send_args '{"paths":["'"$ANA_DATA"'/staging/../victim/f.txt"]}')" | jq -r . | grep -cE '^[0-9a-f]{32}$')" 1
check "its folder kept" "$(cat "$ANA_DATA/victim/f.txt")" "x"

# 8. What dropped paths are.
ln -s /usr "$T/sl"
check "inspect_paths" "$(json ana inspect_paths '{"paths":["/","'"$T"'/missing","'"$ANA_DATA"'/app.json","'"$T"'/sl"]}' |
  jq -c 'map([.name,.is_dir,.size])' | jq -c 'map(.[0:2]) + [.[1][2]]')" '[["",true],["missing",false],["app.json",false],["sl",true],0]'

# 9. The pickers through the dialog seam.
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_TEST_PICK="$T/pick" || { echo "FAIL: start-app"; exit 1; }
H="$ANA_DATA/home"
mkdir -p "$T/pick" "$T/f" "$T/p"
answer() { printf '%s\n' "$1" >>"$T/pick/answers.jsonl"; }
asked() { tail -n 1 "$T/pick/asked.jsonl"; }
echo 1 >"$T/f/one.txt"; echo 2 >"$T/f/two.txt"
answer '["'"$T"'/f/one.txt","'"$T"'/f/two.txt"]'
check "pick_attach" "$(call ana pick_attach)" '["'"$T"'/f/one.txt","'"$T"'/f/two.txt"] 200'
check "attach dialog" "$(asked)" '{"kind":"files","title":"Attach file or image","start":"'"$H"'/Documents","filter":null,"name":null}'
check "last_attach_dir" "$(jq -r .last_attach_dir "$ANA_DATA/app.json")" "$T/f"
sum=$(sha256sum <"$ANA_DATA/app.json")
answer '[]'
check "pick_attach cancelled" "$(call ana pick_attach)" "[] 200"
check "attach dialog from the last folder" "$(asked | jq -r .start)" "$T/f"
check "app.json unchanged" "$(sha256sum <"$ANA_DATA/app.json")" "$sum"
check "gallery root before" "$(call ana gallery_open '{"root":"'"$T"'/p"}')" '"not_allowed" 400'
answer '["'"$T"'/p/"]'
check "gallery_pick_folder" "$(call ana gallery_pick_folder)" "\"$T/p/\" 200"
check "folder dialog" "$(asked | jq -c '[.kind,.title,.start]')" '["folder","Another folder","'"$H"'/Pictures"]'
check "gallery root after" "$(json ana gallery_open '{"root":"'"$T"'/p"}' | jq -c '[.root_name,.exists,.total]')" '["p",true,0]'
python3 -c 'import base64,sys; sys.stdout.buffer.write(base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="))' >"$T/f/photo.png"
port=$(jq -r .port "$ANA_DATA/info") token=$(jq -r .token "$ANA_DATA/info")
thumb() {
  curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/thumb/$(jq -rn --arg p "$1" '$p|@uri')"
}
check "thumb before the pick" "$(thumb "$T/f/photo.png")" 403
answer '["'"$T"'/f/photo.png"]'
check "gallery_pick_file" "$(call ana gallery_pick_file)" "\"$T/f/photo.png\" 200"
check "file dialog" "$(asked | jq -c '[.kind,.title,.filter]')" '["file","Choose your photo",["Images",["png","jpg","jpeg","webp","gif","bmp"]]]'
check "thumb after the pick" "$(thumb "$T/f/photo.png")" 200
check "folder cancelled" "$(call ana gallery_pick_folder)" "null 200"

# 10. The gallery over the Pictures folder.
P="$H/Pictures"
big() { python3 - "$1" "$2" "$3" <<'PY'
import struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = b"".join(b"\x00" + b"\x80\x40\x20" * w for _ in range(h))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(path, "wb").write(png)
PY
}
mkdir -p "$P/a/b/c/d/e/f/g" "$P/.cache"
cp "$T/f/photo.png" "$P/a/x.png" && touch -d 2001-01-01 "$P/a/x.png"
cp "$T/f/photo.png" "$P/a/b/c/d/e/f/g/deep.png"
cp "$T/f/photo.png" "$P/root.JPG"
cp "$T/f/photo.png" "$P/.hidden.png"
cp "$T/f/photo.png" "$P/.cache/y.png"
echo n >"$P/notes.txt"; echo r >"$P/README"; : >"$P/empty.png"
big "$P/big.png" 3200 1000
ln -s /usr "$P/sl"; ln -s a/x.png "$P/link.png"
cp "$T/f/photo.png" "$P/old.png" && touch -d 1960-01-01 "$P/old.png"
check "gallery_open" "$(json ana gallery_open '{}' | jq -c '{root_name,exists,total,truncated,f:[.folders[]|[.rel,.count]]}')" \
  '{"root_name":"Pictures","exists":true,"total":5,"truncated":false,"f":[["a",1]]}'
page=$(json ana gallery_page '{"folder":null,"offset":0,"limit":1000}')
check "oldest last at 0" "$(jq -c '.[-1]|[.name,.mtime]' <<<"$page")" '["old.png",0]'
check "link with its target's size" "$(jq -r '.[]|select(.name=="link.png").size' <<<"$page")" "$(stat -c %s "$P/a/x.png")"
check "scan logged" "$(grep -c 'galería: 5 imágenes en' "$ANA_DATA/stderr")" 1
curl -s -o "$T/big.jpg" -D "$T/big.h" -H "Authorization: Bearer $token" --data-binary '{"path":"'"$P"'/big.png"}' \
  "http://127.0.0.1:$port/ipc/gallery_load"
check "gallery_load type" "$(grep -i '^content-type' "$T/big.h" | tr -d '\r' | tr A-Z a-z)" "content-type: image/jpeg"
check "gallery_load size" "$(identify -format %wx%h "$T/big.jpg")" "1600x500"
check "gallery_load of /etc/passwd" "$(call ana gallery_load '{"path":"/etc/passwd"}')" '"not_allowed" 400'
check "gallery_open of /etc" "$(call ana gallery_open '{"root":"/etc"}')" '"not_allowed" 400'
echo text >"$P/t.png"
check "gallery_load of a text" "$(call ana gallery_load '{"path":"'"$P"'/t.png"}')" '"avatar_bad_image" 400'
mkdir "$P/many"
(cd "$P/many" && python3 -c '
for i in range(50001): open("%d.png" % i, "w").write("x")')
check "bounded gallery" "$(json ana gallery_open '{}' | jq -c '[.total,.truncated]')" "[50000,true]"
rm -rf "$P/many"

# 11. Attachments: data URL, drag-out and saving.
PNG=$(base64 -w0 "$P/big.png")
json eva send "$(send_args '{"inline":[{"name":"p.png","data":"'"$PNG"'"}]}')" >/dev/null
has_png() { [ "$(json ana messages "$(in_general)" | jq -r '.[-1].files[0].name')" = p.png ]; }
eventually 10 has_png || check "p.png on Ana" "none" "p.png"
F=$(json ana messages "$(in_general)" | jq -c '.[-1].files[0]')
fcall() { call ana "$1" "$(jq -cn --arg s "${3:-$SPACE}" --argjson f "$2" '{space:$s,file:$f}')"; }
fjson() { json ana "$1" "$(jq -cn --arg s "${3:-$SPACE}" --argjson f "$2" '{space:$s,file:$f}')"; }
check "image_data" "$(fcall image_data "$F")" "\"data:image/png;base64,$PNG\" 200"
check "image_data of Image/png" "$(fcall image_data "$(jq -c '.mime="Image/png"' <<<"$F")" nope)" '"not_image" 400'
check "image_data too big" "$(fcall image_data "$(jq -c '.size=41943041' <<<"$F")" nope)" '"not_image" 400'
D=$(fjson drag_path "$F" | jq -r .)
case "$D" in "$ANA_DATA"/spaces/*/files/*/p.png) ;; *) check "drag_path's folder" "$D" "…/files/<blob>/p.png" ;; esac
check "dragged copy" "$(cmp "$D" "$P/big.png" && echo same)" same
check "drag of a bad blob" "$(fcall drag_path "$(jq -c '.blob="../../x"' <<<"$F")")" '"adjunto dañado" 400'
check "nothing outside files/" "$(ls "$ANA_DATA"/spaces/*/ | grep -c '^x$')" 0
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_TEST_PICK="$T/pick" VOKRA_SAVE_DIR="$T/dl" || { echo "FAIL: start-app"; exit 1; }
check "save_file" "$(fcall save_file "$F")" "\"$T/dl/p.png\" 200"
check "save_file again" "$(fcall save_file "$F")" "\"$T/dl/p (1).png\" 200"
# 12, first half: a desktop whose default program for PNG records what it was given.
mkdir -p "$H/.local/share/applications"
cat >"$T/recorder" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$T/opened"
EOF
chmod 755 "$T/recorder"
cat >"$H/.local/share/applications/recorder.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$T/recorder %f
MimeType=image/png;
EOF
printf '[Default Applications]\nimage/png=recorder.desktop\n' >"$H/.config/mimeapps.list"
"$stack" stop-app "$T" ana
"$stack" start-app "$T" ana VOKRA_TEST_PICK="$T/pick" || { echo "FAIL: start-app"; exit 1; }
rm -rf "$H/Downloads"
answer '[]'
check "save cancelled" "$(fcall save_file "$F")" '"" 200'
check "save dialog" "$(asked)" '{"kind":"save","title":"Save to Downloads","start":"'"$H"'/Downloads","filter":null,"name":"p.png"}'
check "Downloads made" "$([ -d "$H/Downloads" ] && echo made)" made
echo old >"$H/Downloads/p.png"
ino=$(stat -c %i "$H/Downloads/p.png")
answer '["'"$H"'/Downloads/p.png"]'
check "save over a file" "$(fcall save_file "$F")" "\"$H/Downloads/p.png\" 200"
check "replaced by rename" "$([ "$(stat -c %i "$H/Downloads/p.png")" != "$ino" ] && echo renamed)" renamed
check "saved content" "$(cmp "$H/Downloads/p.png" "$P/big.png" && echo same)" same
check "no temporary left" "$(ls -A "$H/Downloads")" "p.png"

# 12. Opening: a private copy in a new private folder each time, handed to the desktop.
O=$(XDG_RUNTIME_DIR="$ANA_DATA/run" "$VOKRA_BIN/vokra-core-tool" open-temp-dir)
check "open_file" "$(fcall open_file "$F")" "null 200"
check "open_file again" "$(fcall open_file "$F")" "null 200"
two_opened() { [ "$(wc -l <"$T/opened" 2>/dev/null)" = 2 ]; }
eventually 10 two_opened || check "the recorder ran twice" "$(cat "$T/opened" 2>/dev/null)" "two paths"
first=$(head -n 1 "$T/opened") second=$(tail -n 1 "$T/opened")
check "opened copy's place" "$(grep -cE "^$O/[0-9a-f]{16}/p\.png\$" "$T/opened")" 2
check "another folder the second time" "$([ "$(dirname "$first")" != "$(dirname "$second")" ] && echo yes)" yes
check "opened copy" "$(cmp "$first" "$P/big.png" && echo same)" same
check "modes" "$(stat -c %a "$(dirname "$first")") $(stat -c %a "$first")" "700 600"
check "open logged" "$(grep -c 'abrir adjunto (image/png, '"$(stat -c %s "$P/big.png")"' B): ' "$ANA_DATA/stderr")" 2

# 3. With the anchor stopped: sends wait, local copies still drag out.
"$stack" stop-anchor "$T" a1
gone() { [ "$(json ana spaces | jq -r '.[0].state')" != online ]; }
eventually 15 gone || check "offline after stop-anchor" "online" "not online"
check "send offline" "$(json ana send "$(send_args '{"text":"sin red"}')" | jq -r . | grep -cE '^[0-9a-f]{32}$')" 1
check "pending" "$(json ana messages "$(in_general)" | jq -c '.[-1]|[.text,.status,.n,.ord]')" '["sin red","pending",null,null]'
check "drag offline" "$(fjson drag_path "$F" | jq -r .)" "$D"

finish "$T"
