# Stands in for a copy with robocopy, whose exit code 1 means "files were copied": the task
# counts 0 and 1 as success. It shows the arguments and the variable the task gives it.
Write-Output $args
Write-Output $env:SICHERUNG_MODUS
exit 1
