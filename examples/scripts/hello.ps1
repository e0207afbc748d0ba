# Greets and ends successfully.
Write-Output 'Hallo von Planomat!'
