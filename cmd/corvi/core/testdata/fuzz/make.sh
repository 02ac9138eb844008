#!/bin/sh
# Writes the seed heads of corvi_headreader_fuzz into corvi_headreader_fuzz/: the
# framings an answer can have, the status lines and interim answers Go refuses,
# and the lines where libcurl and Go part.
set -eu
cd "$(dirname "$0")"
mkdir -p corvi_headreader_fuzz && cd corvi_headreader_fuzz
seed() { printf "$2" >"$1"; }
seed length 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n'
seed chunked 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2, 5\r\n\r\n'
seed interim 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n'
seed switching 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nContent-Length: 9\r\n\r\n'
seed cr-led 'HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\rX-A: 1\r\n\r\n'
seed cr-no-colon 'HTTP/1.1 200 OK\r\n\r\r\n'
seed folded 'HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\nX-B:\t b \r\n\r\n'
seed http10 'HTTP/1.0 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n'
seed no-body 'HTTP/1.1 304 Not Modified\r\nContent-Length: 0x2\r\n\n'
seed two-lengths 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n'
seed two-encodings 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n'
seed trailer 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nContent-Length: 7\r\n'
seed blank-first '\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
seed cr-first '\rHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
seed signed-code 'HTTP/1.1 +20 Plus\r\nContent-Length: 0\r\n\r\n'
seed negative-code 'HTTP/1.1 -20 Minus\r\n\r\n'
seed zero-code 'HTTP/1.1 -00 Zero\r\n\r\n'
seed long-code 'HTTP/1.1 2000 OK\r\n\r\n'
seed letter-code 'HTTP/1.1 20x OK\r\n\r\n'
seed other-version 'HTTP/2 200\r\n\r\n'
seed six-interims 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n'
