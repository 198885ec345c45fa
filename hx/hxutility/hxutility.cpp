// hxutility: per-user folders, machine id, blocking HTTP client.
