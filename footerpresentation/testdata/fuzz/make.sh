#!/usr/bin/env bash
# Writes the seed corpus of corvi_footerpresentation_fuzz: footer template
# sources, one a file, using the field functions, actions, contexts
# (text, attributes, URLs, styles, comments) and elements the validator
# meets, some refused.
#
#   footerpresentation/testdata/fuzz/make.sh
set -euo pipefail
cd "$(dirname "$0")"
t=corvi_footerpresentation_fuzz
rm -rf $t
mkdir $t

# seed NAME TEXT: TEXT as it is, no newline added.
seed() { printf '%s' "$2" >"$t/$1"; }

seed field '<p>{{field "Brand.Label"}}</p>'
seed address '<div class="address"><strong>{{field "Sender.LegalName"}}</strong> {{field "Sender.LegalForm"}}<br>{{field "Legal.Street"}}, {{field "Legal.PostalCode"}} {{field "Legal.City"}}<br>{{field "Legal.Country"}}</div>'
seed conditional '<p>{{if has "Legal.City"}}{{field "Legal.City"}}{{else}}-{{end}}</p>'
seed link '<a href="mailto:{{label "Contact.Email"}}" title="{{label "Contact.Email"}}">{{field "Contact.Email"}}</a>'
seed url-query '<a href='"'"'https://x.example/?q={{if has "Legal.City"}}a{{end}}{{label `Legal.City`}}'"'"'>y</a>'
seed style '<p style="color: #333; font-size: 12px; line-height: 1.4; margin: 0 0 8px 0; text-align: center">{{field "Footer.InternalNotice"}}</p>'
seed table '<table style="width: 100%"><tbody><tr><td>{{field "Financial.BankName"}}</td><td>{{field "Financial.IBAN"}}</td><td>{{field "Financial.BIC"}}</td></tr></tbody></table>'
seed grid '<div style="display: grid; grid-template-columns: 1fr 2fr; gap: 4px">{{field "Legal.VatID"}}{{field "Legal.TaxID"}}</div>'
seed actions '{{with "x"}}{{.}}{{end}}{{range $i, $v := slice "abc" 1}}{{$i}}{{end}}{{$x := 1}}{{if and true (not false) (eq 1 $x)}}{{printf "%d-%s" 3 "y" | html}}{{end}}{{/* note */}}{{- " trimmed " -}}'
seed unsubscribe '<p><a href="{{label "Footer.UnsubscribeURL"}}">unsubscribe</a> {{field "Footer.UnsubscribePostalLine"}}</p>'
seed comment '<p>a < b <!-- {{label "Legal.City"}} --></p>'
seed entities '<p>&amp; &lt; &#169; &#x20AC; &nbsp; &bogus; caf&eacute;</p>'
seed unicode '<p dir="rtl" lang="ar">مرحبا {{field "Brand.Label"}} 日本 😀</p>'
seed refused-element '<p>x</p><img src="x"><script>alert(1)</script>'
seed refused-document '<html><body><p>x</p></body></html>'
seed refused-attribute '<p onclick="x()" style="position: fixed; background: url(x)">{{field "Brand.Label"}}</p>'
seed unterminated '<a href='"'"'https://x.example/{{label "Legal.City"}}'
seed bad-action '<p>{{field}}{{if}}{{end}}{{nosuch "x"}}{{field "No.Such"}}</p>'
seed marker '<p data-field="Brand.Label">{{field "Brand.Label"}}</p>'
