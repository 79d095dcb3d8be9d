# A node that accepts ssh connections and never says a word: the case ConnectTimeout must end.
import socket
import sys

server = socket.create_server((sys.argv[1], int(sys.argv[2])), backlog=64)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)  # kept open and silent until this process is killed
