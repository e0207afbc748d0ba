# Takes a few seconds, long enough to watch it run or to cancel it.
Write-Output 'Beginne langsame Arbeit ...'
Start-Sleep -Seconds 5
Write-Output 'Fertig.'
