#!/usr/bin/env bash
# Writes the seed corpora of base_json_fuzz and base_url_fuzz: one text a
# file, the forms each reader takes and the edges where it refuses.
#
#   base/testdata/fuzz/make.sh
set -euo pipefail
cd "$(dirname "$0")"
rm -rf base_json_fuzz base_url_fuzz
mkdir base_json_fuzz base_url_fuzz

# seed DIR NAME TEXT: TEXT as printf reads it (\n, \t, \xHH), no newline added.
seed() { printf "$3" >"$1/$2"; }

j=base_json_fuzz
seed $j object '{"a": [1, -2.5e3, true, false, null], "b": {"c": "d"}, "": {}}'
seed $j indented '{\n  "id": "0f8e6a4c",\n  "files": [\n    {\n      "path": "pages/a.html",\n      "size": 4\n    }\n  ]\n}\n'
seed $j escapes '["\\"\\\\\\/\\b\\f\\n\\r\\t", "\\u00e9\\u2028\\u2029", "\\ud83d\\ude00", "<a href=\\"x&y\\">"]'
seed $j utf8 '["caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8"]'
seed $j lone-surrogates '["\\ud800", "\\udc00x", "\\ud83d\\u0041"]'
seed $j bad-utf8 '["\xc3", "\xed\xa0\x80", "\xff\xfe", "\xc0\xaf"]'
seed $j numbers '[0, -0, 1, -1, 0.5, 1e308, 1.7976931348623157e308, 5e-324, 4.9e-325, 123456789012345678901234567890, 9007199254740993, -1.5E+10, 1E-7]'
seed $j number-out-of-range '1e400'
seed $j number-forms '[01, 1., .5, +1, 0x10, 1e, -, NaN, Infinity]'
seed $j deep '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'
seed $j duplicate-keys '{"a": 1, "a": 2, "A": 3}'
seed $j trailing-comma '{"a": [1, 2,], }'
seed $j control-in-string '"a\tb\x01c"'
seed $j bad-escape '"\\x41 \\u12"'
seed $j literals ' \t\r\n true '
seed $j two-values '{} {}'
seed $j empty ''

u=base_url_fuzz
seed $u full 'https://user:pw@example.com:8443/a/b/c?x=1&y=%%20z#frag'
seed $u ipv6 'http://[::1]:8080/p?q'
seed $u ipv6-zone 'http://[fe80::1%%25en0]:80/'
seed $u relative '../a/./b/../c?d=e#f'
seed $u network-path '//host.example/path;params'
seed $u absolute-path '/api/v1/items?page=2&limit=50&sort=-name'
seed $u opaque 'mailto:someone@example.com'
seed $u file 'file:///etc/passwd'
seed $u bad-escape 'https://example.com/%%zz?q=%%'
seed $u escaped-host 'http://ex%%41mple.com/'
seed $u unicode 'https://b\xc3\xbccher.example/caf\xc3\xa9?s=\xe6\x97\xa5'
seed $u spaces 'http://x/a b?c d#e f'
seed $u query 'a=1&a=2;b=3&c&=d&e=%%2B+f'
seed $u userinfo 'http://a@b@c:pw:x@host/'
seed $u port 'https://example.com:port/'
seed $u uppercase 'HTTP://EXAMPLE.COM:443/A%%2fB'
seed $u scheme-only 'javascript:alert(1)'
seed $u fragment '#only-a-fragment'
seed $u controls 'http://x/\x7f\x01\n'
