import uuid

from django.db import models


class Ticket(models.Model):
    # The default is the uuid module's own function object, bound once here:
    # with korvane installed it runs natively all the same.
    id = models.UUIDField(primary_key=True, default=uuid.uuid7)
    parent = models.UUIDField(null=True)

    class Meta:
        app_label = "django_app"
