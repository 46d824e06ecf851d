import sys
import uuid

from django.db import models

import korvane


class Ticket(models.Model):
    # The default is the uuid module's own function object, bound once here:
    # with korvane installed it runs natively all the same. Before 3.14 uuid.py
    # has no uuid7(), and korvane's own stands for it.
    id = models.UUIDField(
        primary_key=True, default=uuid.uuid7 if sys.version_info >= (3, 14) else korvane.uuid7
    )
    parent = models.UUIDField(null=True)

    class Meta:
        app_label = "django_app"
