#!/usr/bin/env python3
"""Memotak's administrative template (cmake/packaging/policy/) as Group
Policy's editor reads it: both files well-formed, every string and
presentation the ADMX names defined in the ADML and none left over, each
policy's key the one the program reads first, and its value names the
program's settings, each element in the type the program reads.

    python3 tests/install/policy_template.py ADMX ADML
"""
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = r"Software\Policies\Tarvenix\Memotak"
# The program's value names and what Group Policy writes for each: the
# server's name, the fingerprint and the service principal as REG_SZ, the
# rest as REG_DWORD.
VALUES = {"ServerName": "text", "PortNumber": "decimal", "PopUp": "decimal", "Encryption": "decimal",
          "ServerCertificate": "text", "ServicePrincipal": "text"}


def main(admx_path, adml_path):
    failures = []
    admx = ET.parse(admx_path).getroot()
    adml = ET.parse(adml_path).getroot()
    strings = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
    presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}

    text = open(admx_path, encoding="utf-8").read()
    named = set(re.findall(r"\$\(string\.([A-Za-z0-9_]+)\)", text))
    shown = set(re.findall(r"\$\(presentation\.([A-Za-z0-9_]+)\)", text))
    failures += ["string %s is not in the ADML" % s for s in sorted(named - strings)]
    failures += ["string %s of the ADML is not used" % s for s in sorted(strings - named)]
    failures += ["presentation %s is not in the ADML" % p for p in sorted(shown - set(presentations))]

    found = {}
    for policy in admx.iterfind(".//p:policies/p:policy", NS):
        name = policy.get("name")
        if policy.get("key") != KEY:
            failures.append("policy %s writes %s, not %s" % (name, policy.get("key"), KEY))
        if policy.get("class") not in ("Machine", "Both"):
            failures.append("policy %s is of class %s" % (name, policy.get("class")))
        if policy.get("valueName"):
            found[policy.get("valueName")] = "decimal" if policy.find("p:enabledValue/p:decimal", NS) is not None else "?"
        elements = policy.find("p:elements", NS)
        for element in [] if elements is None else list(elements):
            kind = element.tag.split("}")[1]
            found[element.get("valueName")] = kind
            presentation = presentations.get((policy.get("presentation") or "").split(".")[-1].rstrip(")"))
            if presentation is None or not any(c.get("refId") == element.get("id") for c in presentation):
                failures.append("element %s of policy %s has no control in its presentation" % (element.get("id"), name))
    for value, kind in VALUES.items():
        if found.get(value) != kind:
            failures.append("%s is %s, not a %s element" % (value, found.get(value, "set by no policy"), kind))
    failures += ["%s is no setting of the program" % v for v in sorted(set(found) - set(VALUES))]
    for failure in failures:
        print("policy template: " + failure)
    if not failures:
        print("policy template: %d policies, values %s" % (len(admx.findall(".//p:policy", NS)), ", ".join(sorted(found))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
