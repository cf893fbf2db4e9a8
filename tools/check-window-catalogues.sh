#!/bin/sh
# Holds the window's catalogues (update-helper/po/) to its texts: the template and every
# catalogue hold exactly the texts that the code marks translatable, and every catalogue
# translates each of them. After a change of a text: regenerate the template with the
# xgettext line below and update the catalogues with msgmerge.
#
# Usage: check-window-catalogues.sh SOURCE-DIR
set -eu
src=${1:?usage: check-window-catalogues.sh SOURCE-DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$src/update-helper/po"
LC_ALL=C.UTF-8 xgettext --from-code=UTF-8 --language=C++ --keyword=translatable --add-comments=TRANSLATORS: \
  -o "$work/code.pot" ../control/session_view.h ../control/gtk_window_view.cc

status=0
# The template: no text missing, none left over.
if ! msgcmp --use-untranslated mirelo-update-helper.pot "$work/code.pot" ||
   ! msgcmp --use-untranslated "$work/code.pot" mirelo-update-helper.pot; then
  echo "mirelo-update-helper.pot does not hold the texts of the code" >&2
  status=1
fi
for catalogue in *.po; do
  # Every text of the code translated, and no other text.
  if ! msgcmp "$catalogue" "$work/code.pot" || ! msgcmp --use-untranslated "$work/code.pot" "$catalogue"; then
    echo "$catalogue does not translate exactly the texts of the code" >&2
    status=1
  fi
  msgfmt --check --output-file=/dev/null "$catalogue" || status=1
done
[ "$status" -eq 0 ] && echo "every catalogue translates exactly the window's texts"
exit "$status"
