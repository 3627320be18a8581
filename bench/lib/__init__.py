"""What every part of the benchmark driver shares: its settings, the processes it starts, the
site, the servers, the clients and the report's figures."""
