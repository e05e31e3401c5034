"""answer-inbox: the messages of every answerd spool served as one inbox,
behind the owner's password. The launcher tools/answer-inbox/answer-inbox
(installed as /usr/bin/answer-inbox, with this package and answerd's
answer_service under /usr/lib/answer) calls cli.main."""
