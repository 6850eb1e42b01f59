"""Calls a server through the client openapi-python-client generated from its
own /openapi.json, the way an application built on that client would.

Arguments: the folder holding the generated package `norvix_client`, the
server's base URL, an API key, a chat model id and an embedding model name.
Prints one JSON line of what came back; any answer the client cannot read as
the document describes raises (the client is made to raise on a status the
document does not list).
"""

import json
import sys

sys.path.insert(0, sys.argv[1])
base_url, key, chat_model, embed_model = sys.argv[2:6]

from norvix_client import AuthenticatedClient  # noqa: E402
from norvix_client.api.open_ai import (  # noqa: E402
    create_chat_completion,
    create_embeddings,
    get_model,
    list_models,
)
from norvix_client.models import (  # noqa: E402
    ChatCompletionRequest,
    ChatCompletionResponse,
    ChatMessage,
    EmbeddingRequest,
    EmbeddingResponse,
    ModelInfo,
    ModelListResponse,
)

client = AuthenticatedClient(base_url=base_url, token=key, raise_on_unexpected_status=True,
                             headers={"X-UI-Lang": "en"})

listing = list_models.sync(client=client)
assert isinstance(listing, ModelListResponse), listing
model = get_model.sync(chat_model, client=client)
assert isinstance(model, ModelInfo), model

# Content as a list of parts, an assistant turn that only called a tool, and
# the tools declared: the members the document types as lists.
messages = [
    ChatMessage(role="user", content=[{"type": "text", "text": "What is the weather?"}]),
    ChatMessage(role="assistant", content=None,
                tool_calls=[{"id": "c1", "type": "function", "function": {"name": "weather", "arguments": "{}"}}]),
    ChatMessage(role="tool", content="sunny", tool_call_id="c1"),
    ChatMessage(role="user", content="Say it in one word."),
]
chat = create_chat_completion.sync(
    client=client,
    body=ChatCompletionRequest(model=chat_model, messages=messages, n=1, max_tokens=64,
                               tools=[{"type": "function", "function": {"name": "weather"}}]))
assert isinstance(chat, ChatCompletionResponse), chat

embedded = create_embeddings.sync(client=client, body=EmbeddingRequest(model=embed_model, input_=["a b", "c"]))
assert isinstance(embedded, EmbeddingResponse), embedded

print(json.dumps({
    "models": [m.id for m in listing.data],
    "model": model.id,
    "chat_object": chat.object_,
    "chat_content": chat.choices[0].to_dict()["message"]["content"],
    "chat_usage": chat.usage.total_tokens,
    "embeddings": [item.to_dict()["embedding"][1:3] for item in embedded.data],
}))
