# Fails on purpose: reports a problem and ends with exit code 3, to show how a failed run looks.
[Console]::Error.WriteLine('Etwas ist schiefgegangen.')
exit 3
