# Writes to both output streams in turn; the run's output keeps their order.
[Console]::Out.Write('stdout 1')
[Console]::Out.Flush()
[Console]::Error.WriteLine(' stderr 1')
Write-Output 'stdout 2'
[Console]::Error.WriteLine('stderr 2')
Start-Sleep -Milliseconds 200
Write-Output 'stdout 3'
