# Reports a problem and ends with exit code 3.
[Console]::Error.WriteLine('Etwas ist schiefgegangen.')
exit 3
